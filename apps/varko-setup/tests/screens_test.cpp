// The installer's window content, offscreen with the software renderer: the
// eight pictures of the screenshot mode and the screens they leave out, by
// sampled pixels against the palette; every text in its own typeface with no
// glyph missing; the fonts; the keyboard; and the window's close rule.
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui.hpp"
#include "varko/setup/model.hpp"
#include "varko/setup/preview.hpp"

namespace varko::setup {
namespace {

namespace fsys = std::filesystem;

const fsys::path kShare = VARKO_SHARE;
const fsys::path kPictureDir = VARKO_PICTURES;

class Temp {
 public:
  Temp() {
    std::string t = (fsys::temp_directory_path() / "varko-setup-ui-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~Temp() {
    std::error_code ec;
    fsys::remove_all(path_, ec);
  }
  const fsys::path& path() const { return path_; }

 private:
  fsys::path path_;
};

void writeText(const fsys::path& p, const std::string& text) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

void loadOnce() {
  static const QList<int> loaded = ui::loadFonts(kShare / "fonts");
  ASSERT_GE(loaded.size(), 10);
}

QColor hex(const char* h) { return QColor(QString::fromLatin1(h)); }

// A clock that moves only when told to.
class StepClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override { return mono; }
  std::chrono::system_clock::time_point wall() const override { return std::chrono::system_clock::time_point(mono.time_since_epoch()); }
  std::chrono::steady_clock::time_point mono{std::chrono::seconds(1000)};
};

// A preview model in a prefix of its own, with a configuration that has a
// console (so the primary buttons can be enabled and the console link shows).
class Screens : public ::testing::Test {
 protected:
  void SetUp() override {
    loadOnce();
    writeText(dir_.path() / "varko/share/varko/setup.json",
              R"({"api":"https://api.example","signal":"wss://signal.example","root":"k1:AAAA","console":"https://consola.example"})");
    Environment env;
    env.env.home = (dir_.path() / "home").string();
    env.exeDir = dir_.path() / "varko/bin";
    env.shared = dir_.path() / "opt";
    env.timer = false;
    env.clock = clock_;
    m_ = std::make_unique<Model>(std::move(env), true);
    view_ = ui::contentView(*m_, ui::logoUrl(kShare));
    ASSERT_TRUE(view_);
  }
  void TearDown() override {
    if (view_) ui::release(*view_);
  }

  // The item of that name in the scene (items made by a repeater or a loader
  // included).
  QQuickItem* find(const char* name) const {
    std::vector<QQuickItem*> todo{view_->rootObject()};
    while (!todo.empty()) {
      QQuickItem* i = todo.back();
      todo.pop_back();
      if (i->objectName() == QLatin1String(name)) return i;
      for (QQuickItem* c : i->childItems()) todo.push_back(c);
    }
    return nullptr;
  }
  QQuickItem* item(const char* name) const {
    QQuickItem* i = find(name);
    EXPECT_TRUE(i) << name;
    return i;
  }
  // Whether an item is shown: it and all its parents are visible.
  bool shown(const char* name) const {
    QQuickItem* i = find(name);
    return i && i->isVisible();
  }
  // The picture's pixel at a point inside item `name`, `dx` from its left
  // edge and halfway down (or `dy` from its top).
  QColor at(const QImage& img, const char* name, qreal dx, qreal dy = -1) const {
    QQuickItem* i = item(name);
    if (!i) return {};
    const QPointF p = i->mapToScene(QPointF(dx, dy < 0 ? i->height() / 2 : dy));
    return img.pixelColor(p.toPoint());
  }
  QString text(const char* name) const {
    QQuickItem* i = item(name);
    return i ? i->property("text").toString() : QString();
  }
  QImage draw(const std::string& file) {
    QImage img = ui::picture(*view_);
    EXPECT_EQ(img.size(), QSize(520, 660));
    fsys::create_directories(kPictureDir);
    img.save(QString::fromStdString((kPictureDir / (file + ".png")).string()));
    return img;
  }

  // Every text drawn: in the typeface it asks for, with a glyph for every
  // character (the check mark may come from another face).
  void everyGlyph(const std::string& where) {
    std::vector<QQuickItem*> todo{view_->rootObject()};
    int texts = 0;
    while (!todo.empty()) {
      QQuickItem* i = todo.back();
      todo.pop_back();
      if (!i->isVisible()) continue;
      for (QQuickItem* c : i->childItems()) todo.push_back(c);
      if (!i->inherits("QQuickText")) continue;
      const QString s = i->property("text").toString();
      if (s.isEmpty()) continue;
      ++texts;
      const QFont font = i->property("font").value<QFont>();
      QTextLayout layout(s, font);
      layout.beginLayout();
      while (layout.createLine().isValid()) {
      }
      layout.endLayout();
      for (const QGlyphRun& run : layout.glyphRuns()) {
        for (quint32 g : run.glyphIndexes()) EXPECT_NE(g, 0u) << where << ": \"" << s.toStdString() << "\"";
        if (s != QStringLiteral("✓"))
          EXPECT_EQ(run.rawFont().familyName(), font.family()) << where << ": \"" << s.toStdString() << "\"";
      }
    }
    EXPECT_GT(texts, 5) << where;
  }

  Temp dir_;
  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  std::unique_ptr<Model> m_;
  std::unique_ptr<QQuickView> view_;
};

TEST(Fonts, TheInstallersFamiliesAfterLoading) {
  loadOnce();
  const QStringList families = QFontDatabase::families();
  for (const char* f : {"Inter", "Plus Jakarta Sans", "JetBrains Mono"})
    EXPECT_TRUE(families.contains(QString::fromLatin1(f))) << f;
  EXPECT_TRUE(QFontDatabase::isSmoothlyScalable(QStringLiteral("Plus Jakarta Sans"), QStringLiteral("Bold")));

  // Only the lower-case extensions count; a missing folder is no error.
  Temp t;
  fsys::copy_file(kShare / "fonts/PlusJakartaSans_700Bold.ttf", t.path() / "a.ttf");
  fsys::copy_file(kShare / "fonts/PlusJakartaSans_700Bold.ttf", t.path() / "b.TTF");
  fsys::copy_file(kShare / "fonts/PlusJakartaSans_700Bold.ttf", t.path() / "c.woff");
  writeText(t.path() / "d.otf", "not a font");
  const QList<int> ids = ui::loadFonts(t.path());
  EXPECT_EQ(ids.size(), 1);
  for (int id : ids) QFontDatabase::removeApplicationFont(id);
  EXPECT_TRUE(ui::loadFonts(t.path() / "missing").isEmpty());
}

// The eight pictures: the palette where each screen puts it.
TEST_F(Screens, TheEightPictures) {
  const QColor background4 = hex("#F8F9FA"), surface = hex("#FFFFFF"), border4 = hex("#E2E5E9"),
               primary4 = hex("#D63D00"), brandSubtle = hex("#FFF2ED"), warnBg = hex("#FFFBEB"),
               surfaceMuted = hex("#F1F3F5"), onlineBg = hex("#ECFDF5");
  for (int i = 0; i < 8; ++i) {
    const std::string name = kPictures[static_cast<std::size_t>(i)];
    SCOPED_TRACE(name);
    preview(*m_, i);
    const QImage img = draw(name);
    // The frame: header, hairline, background, the primary button.
    EXPECT_EQ(img.pixelColor(260, 5), surface);
    EXPECT_EQ(img.pixelColor(5, 65), border4);
    EXPECT_EQ(img.pixelColor(5, 600), background4);
    EXPECT_EQ(at(img, "primary", 4), i == 4 ? border4 : primary4);  // "Sí, continuar" waits three seconds
    EXPECT_FALSE(shown("sweep"));
    EXPECT_EQ(shown("countdown"), i == 6);
    EXPECT_EQ(shown("notice"), i == 2 || i == 4);
    EXPECT_EQ(text("headerTrail"), QStringLiteral("INSTALADOR PARA LINUX"));
    EXPECT_TRUE(shown("logo"));
    everyGlyph(name);
    switch (i) {
      case 0:
        for (const char* b : {"badge0", "badge1", "badge2", "badge3"}) EXPECT_EQ(at(img, b, 3), brandSubtle) << b;
        EXPECT_EQ(text("step"), QStringLiteral("PASO 1 DE 4  ·  INSTALAR"));
        break;
      case 1:
        EXPECT_EQ(at(img, "screenRowChip", 3), warnBg);
        EXPECT_EQ(at(img, "inputRowChip", 3), warnBg);
        break;
      case 2:
        EXPECT_EQ(text("code"), QStringLiteral("6073 5142"));
        EXPECT_EQ(at(img, "validity", 6), surfaceMuted);
        EXPECT_EQ(at(img, "notice", 4, 4), warnBg);
        EXPECT_TRUE(shown("console"));
        EXPECT_TRUE(shown("waiting"));
        break;
      case 3:
        EXPECT_FALSE(shown("code"));
        EXPECT_FALSE(shown("validity"));
        EXPECT_EQ(text("primary"), QStringLiteral("Mostrar código nuevo"));
        break;
      case 4:
        EXPECT_EQ(text("orgName"), kSampleOrgName);
        EXPECT_EQ(text("by"), kSampleBy);
        break;
      case 5:
        EXPECT_EQ(text("step"), QStringLiteral("PASO 4 DE 4  ·  CONTRASEÑA  ·  GESTORÍA PEÑALARA S.L."));
        EXPECT_EQ(at(img, "passwordEntry", 4), surface);
        break;
      case 6:
        EXPECT_EQ(text("countdown"), QStringLiteral("Esta ventana se cierra sola en 30 s."));
        EXPECT_EQ(text("doneId"), QStringLiteral("369 631 352"));
        EXPECT_EQ(at(img, "onlineChip", 6), onlineBg);
        EXPECT_FALSE(shown("secondary"));
        break;
      case 7:
        EXPECT_EQ(text("step"), QStringLiteral("ESTE EQUIPO"));
        EXPECT_EQ(at(img, "permissionsChip", 6), warnBg);
        EXPECT_TRUE(item("changePassword")->isEnabled());
        break;
    }
  }
}

// The screens the eight leave out.
TEST_F(Screens, TheOtherScreens) {
  const QColor primary4 = hex("#D63D00"), brandSubtle = hex("#FFF2ED"),
               surfaceMuted = hex("#F1F3F5"), border4 = hex("#E2E5E9"), surface = hex("#FFFFFF");
  struct Row {
    const char* name;
    Screen screen;
    bool updating;
  };
  const Row rows[] = {
      {"installing", Screen::installing, false},   {"rejecting", Screen::rejecting, false},
      {"joining", Screen::joining, false},         {"changePassword", Screen::changePassword, false},
      {"working-update", Screen::working, true},   {"working-password", Screen::working, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    previewScreen(*m_, r.screen, r.updating);
    const QImage img = draw(std::string("otra-") + r.name);
    everyGlyph(r.name);
    const bool busy = r.screen != Screen::changePassword;
    EXPECT_EQ(at(img, "primary", 4), busy ? border4 : primary4);
    EXPECT_EQ(shown("sweep"), busy);
    if (shown("secondary")) EXPECT_EQ(item("secondary")->isEnabled(), !busy);
    switch (r.screen) {
      case Screen::installing:
        EXPECT_EQ(at(img, "badge0", 3), primary4);
        EXPECT_EQ(at(img, "badge1", 3), brandSubtle);
        EXPECT_EQ(text("primary"), QStringLiteral("Instalando…"));
        break;
      case Screen::rejecting: EXPECT_EQ(text("code"), QStringLiteral("6073 5142")); break;
      case Screen::joining:
        EXPECT_EQ(at(img, "passwordEntry", 4), surfaceMuted);
        EXPECT_EQ(at(img, "repeatPasswordEntry", 4), surfaceMuted);
        EXPECT_THAT(text("step").toStdString(), ::testing::StartsWith("PASO 4 DE 4"));
        break;
      case Screen::changePassword:
        EXPECT_EQ(at(img, "passwordEntry", 4), surface);
        EXPECT_EQ(text("step"), QStringLiteral("ESTE EQUIPO"));
        EXPECT_EQ(text("title"), QStringLiteral("Cambia la contraseña de acceso"));
        break;
      case Screen::working:
        if (r.updating) {
          EXPECT_FALSE(item("changePassword")->isEnabled());
          EXPECT_EQ(text("primary"), QStringLiteral("Actualizando…"));
        } else {
          EXPECT_EQ(at(img, "passwordEntry", 4), surfaceMuted);
          EXPECT_EQ(text("title"), QStringLiteral("Cambia la contraseña de acceso"));
        }
        break;
      default: break;
    }
  }
  // The sweep of the progress strip: outside the left edge at t = 0, at
  // 190-330 after one second (the model's clock moves only on ticks).
  previewScreen(*m_, Screen::installing);
  QQuickItem* sweep = item("sweep");
  EXPECT_DOUBLE_EQ(sweep->x(), std::fmod(m_->elapsed() * 330, 660) - 140);
  EXPECT_LT(sweep->x() + sweep->width(), 1);
  EXPECT_EQ(draw("otra-installing-0").pixelColor(2, 65), border4);
}

// The validity chip turns to the warning colours below a minute, and the
// waiting dot blinks with the model's clock, half a second each way.
TEST_F(Screens, TheCodesTimeAndTheWaitingDot) {
  using namespace std::chrono_literals;
  const QColor surfaceMuted = hex("#F1F3F5"), warnBg = hex("#FFFBEB"), brand = hex("#FA541C"),
               borderStrong = hex("#CBD2D9");
  previewScreen(*m_, Screen::code);  // valid for 300 s from now, at 1000.0 s
  struct Row {
    std::chrono::milliseconds at;  // since the code was shown
    const char* chip;
    bool late;
    bool dotOn;
  };
  const Row rows[] = {
      {0ms, "VENCE EN 5:00", false, true},       {500ms, "VENCE EN 4:59", false, false},
      {240'000ms, "VENCE EN 1:00", false, true}, {241'000ms, "VENCE EN 0:59", true, true},
      {299'500ms, "VENCE EN 0:00", true, false},
  };
  const auto start = clock_->mono;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.chip);
    clock_->mono = start + r.at;
    m_->tick();
    const QImage img = draw("codigo-tiempo");
    EXPECT_EQ(item("validity")->findChild<QQuickItem*>(QStringLiteral("chipText"))->property("text").toString(),
              QString::fromLatin1(r.chip));
    EXPECT_EQ(at(img, "validity", 6), r.late ? warnBg : surfaceMuted);
    EXPECT_EQ(at(img, "waitingDot", 4), r.dotOn ? brand : borderStrong);
  }
}

// The chips follow the agent's permissions, and the step lines its display ID.
TEST_F(Screens, PermissionsAndTheDisplayId) {
  const QColor onlineBg = hex("#ECFDF5"), warnBg = hex("#FFFBEB"), onlineText = hex("#047857"),
               warnText = hex("#B45309");
  struct Row {
    const char* name;
    bool screen, input;
  };
  const Row rows[] = {{"pantalla", true, false}, {"teclado", false, true}, {"ambos", true, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Status s;
    s.device = "online";
    s.display_id = "369631352";
    s.permissions = Permissions{r.screen, r.input};
    previewScreen(*m_, Screen::permissions, false, &s);
    QImage img = draw(std::string("permisos-") + r.name);
    EXPECT_EQ(at(img, "screenRowChip", 3), r.screen ? onlineBg : warnBg);
    EXPECT_EQ(at(img, "inputRowChip", 3), r.input ? onlineBg : warnBg);
    EXPECT_EQ(item("screenRowChip")->findChild<QQuickItem*>(QStringLiteral("chipText"))->property("text").toString(),
              r.screen ? QStringLiteral("ACTIVADO") : QStringLiteral("FALTA"));
    EXPECT_EQ(item("inputRowChip")->findChild<QQuickItem*>(QStringLiteral("dot"))->property("color").value<QColor>(),
              r.input ? onlineText : warnText);
    previewScreen(*m_, Screen::linked, false, &s);
    img = draw(std::string("vinculado-") + r.name);
    EXPECT_EQ(text("step"), QStringLiteral("ESTE EQUIPO  ·  ID 369 631 352"));
    EXPECT_EQ(at(img, "permissionsChip", 6), r.screen && r.input ? onlineBg : warnBg);
    everyGlyph(r.name);
  }
  // A permissions object missing from the status counts as missing.
  Status none;
  none.device = "online";
  previewScreen(*m_, Screen::linked, false, &none);
  EXPECT_EQ(text("step"), QStringLiteral("ESTE EQUIPO"));
  EXPECT_EQ(at(draw("vinculado-sin-permisos"), "permissionsChip", 6), warnBg);
}

TEST_F(Screens, TabOrderAndReturn) {
  previewScreen(*m_, Screen::changePassword);
  view_->show();
  view_->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view_.get()));
  QObject* primary = item("primary");
  QObject* secondary = item("secondary");
  QSignalSpy primaryClicks(primary, SIGNAL(clicked()));
  QSignalSpy secondaryClicks(secondary, SIGNAL(clicked()));
  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i) {
    QTest::keyClick(view_.get(), Qt::Key_Tab);
    QQuickItem* f = view_->activeFocusItem();
    order.push_back(f ? f->objectName().toStdString() : "");
    QTest::keyClick(view_.get(), Qt::Key_Return);
    QTest::keyClick(view_.get(), Qt::Key_Enter);
  }
  EXPECT_THAT(order, ::testing::ElementsAre("passwordEntry", "repeatPasswordEntry", "secondary", "primary",
                                            "passwordEntry"));
  EXPECT_EQ(primaryClicks.count(), 0);
  EXPECT_EQ(secondaryClicks.count(), 0);
  EXPECT_EQ(m_->screen(), Screen::changePassword);

  // Typing shows one dot per character and keeps nothing in the item.
  for (char c : std::string("abc")) QTest::keyClick(view_.get(), c);
  QTest::sendKeyEvent(QTest::Click, view_.get(), Qt::Key_unknown, QStringLiteral("ñ"), Qt::NoModifier);
  EXPECT_EQ(m_->passwordLength(), 4);
  QTest::keyClick(view_.get(), Qt::Key_Backspace);
  EXPECT_EQ(m_->passwordLength(), 3);
  EXPECT_EQ(m_->repeatPasswordLength(), 0);
  // Space presses the button that has the focus.
  QTest::keyClick(view_.get(), Qt::Key_Tab);
  QTest::keyClick(view_.get(), Qt::Key_Tab);
  ASSERT_EQ(view_->activeFocusItem(), item("secondary"));
  QTest::keyClick(view_.get(), Qt::Key_Space);
  EXPECT_EQ(secondaryClicks.count(), 1);
  EXPECT_EQ(m_->screen(), Screen::linked);  // "Atrás"

  // While the password is handed over nothing takes the focus: the fields and
  // the buttons are disabled.
  previewScreen(*m_, Screen::joining);
  for (int i = 0; i < 3; ++i) {
    QTest::keyClick(view_.get(), Qt::Key_Tab);
    QQuickItem* f = view_->activeFocusItem();
    EXPECT_FALSE(f && f->objectName().endsWith(QLatin1String("Entry"))) << f->objectName().toStdString();
    EXPECT_FALSE(f && (f->objectName() == QLatin1String("primary") || f->objectName() == QLatin1String("secondary")));
  }
}

// The window's close button runs the model's close rule: a busy screen stays,
// any other ends the program.
TEST(Window, CloseRule) {
  loadOnce();
  Temp dir;
  Environment env;
  env.env.home = (dir.path() / "home").string();
  env.exeDir = dir.path() / "bin";
  env.timer = false;
  Model m(std::move(env), true);
  QSignalSpy quit(&m, &Model::quitRequested);
  {
    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("m"), QVariant::fromValue<QObject*>(&m)},
                                 {QStringLiteral("logo"), ui::logoUrl(kShare)}});
    engine.load(QUrl(QStringLiteral("qrc:/VarkoSetup/Main.qml")));
    ASSERT_FALSE(engine.rootObjects().isEmpty());
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title(), QStringLiteral("varko en este equipo"));
    EXPECT_EQ(window->minimumSize(), QSize(520, 660));
    EXPECT_EQ(window->maximumSize(), QSize(520, 660));
    window->show();
    previewScreen(m, Screen::joining);
    window->close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(quit.count(), 0);
    previewScreen(m, Screen::linked);
    window->close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->isVisible());  // the program ends; the window stays until then
    EXPECT_EQ(quit.count(), 1);
    ui::release(*window);
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace varko::setup
