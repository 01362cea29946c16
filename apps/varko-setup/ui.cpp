#include "ui.hpp"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickView>

#include <cstdio>

#include "varko/base/files.hpp"
#include "varko/setup/install.hpp"
#include "varko/setup/model.hpp"
#include "varko/setup/preview.hpp"

namespace varko::setup::ui {

std::filesystem::path resources(const std::filesystem::path& exeDir) {
  return runningPrefix(exeDir) / "share/varko";
}

QList<int> loadFonts(const std::filesystem::path& folder) {
  QList<int> loaded;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return loaded;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string ext = it->path().extension().string();
    if (ext != ".ttf" && ext != ".otf") continue;
    const int id = QFontDatabase::addApplicationFont(QString::fromStdString(it->path().string()));
    if (id >= 0) loaded.push_back(id);
  }
  return loaded;
}

QPalette lightPalette() {
  const QColor text(0x1A, 0x1D, 0x20), muted(0x66, 0x70, 0x85), surface(0xF1, 0xF3, 0xF5);
  QPalette p;
  p.setColor(QPalette::Window, QColor(0xF8, 0xF9, 0xFA));
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, Qt::white);
  p.setColor(QPalette::AlternateBase, surface);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, Qt::white);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::PlaceholderText, muted);
  p.setColor(QPalette::Highlight, QColor(0xFA, 0x54, 0x1C));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, Qt::white);
  p.setColor(QPalette::ToolTipText, text);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, muted);
  return p;
}

QUrl logoUrl(const std::filesystem::path& resources) {
  return QUrl::fromLocalFile(QString::fromStdString((resources / "logo.png").string()));
}

std::unique_ptr<QQuickView> contentView(Model& m, const QUrl& logo) {
  auto view = std::make_unique<QQuickView>();
  view->setInitialProperties({{QStringLiteral("m"), QVariant::fromValue<QObject*>(&m)},
                              {QStringLiteral("logo"), logo}});
  view->setResizeMode(QQuickView::SizeViewToRootObject);
  view->setSource(QUrl(QStringLiteral("qrc:/VarkoSetup/RootView.qml")));
  if (view->status() != QQuickView::Ready || view->rootObject() == nullptr) {
    for (const auto& e : view->errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
    return nullptr;
  }
  view->resize(520, 660);
  return view;
}

QImage picture(QQuickView& view) {
  QCoreApplication::processEvents();
  return view.grabWindow();
}

void release(QQuickView& view) {
  // The content goes first and one more frame is drawn: the scene graph frees
  // the textures of deleted images while it draws, so a view destroyed with
  // its content still in it would keep them.
  view.setSource(QUrl());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  view.grabWindow();
}

void release(QQuickWindow& window) {
  for (QQuickItem* child : window.contentItem()->childItems()) delete child;
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  window.grabWindow();
}

int capturas(const QString& folder, Model& m, const QUrl& logo) {
  const std::filesystem::path dir = std::filesystem::absolute(folder.toStdString()).lexically_normal();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto view = contentView(m, logo);
  int rc = 0;
  for (int i = 0; i < static_cast<int>(kPictures.size()); ++i) {
    const char* name = kPictures[static_cast<std::size_t>(i)];
    preview(m, i);
    QImage image = view ? picture(*view) : QImage();
    QByteArray png;
    QBuffer buffer(&png);
    if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) {
      std::fprintf(stderr, "no se pudo dibujar %s\n", name);
      rc = 1;
      continue;
    }
    const std::filesystem::path file = dir / (std::string(name) + ".png");
    auto written = fs::replace_file(
        file, ByteView(reinterpret_cast<const std::uint8_t*>(png.constData()), static_cast<std::size_t>(png.size())),
        0644);
    if (!written) {
      std::fprintf(stderr, "no se pudo dibujar %s: %s: %s\n", name, file.c_str(), fs::text(written.error()).c_str());
      rc = 1;
      continue;
    }
    std::printf("%s\n", file.c_str());
  }
  std::fflush(stdout);
  if (view) release(*view);
  return rc;
}

}  // namespace varko::setup::ui
