// varko-setup: the installer's window, or with `--capturas DIR` the eight
// pictures of its screens written into DIR without a window.
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>

#include <cstdio>
#include <optional>
#include <string_view>

#include "ui.hpp"
#include "varko/base/test_hooks.hpp"
#include "varko/setup/model.hpp"

int main(int argc, char** argv) {
  namespace setup = varko::setup;
  std::optional<QString> capturas;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--capturas") {
      capturas = QString::fromLocal8Bit(argv[i + 1]);
      break;
    }
  }
  if (capturas) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
#ifndef VARKO_TEST_HOOKS
  if (auto refused = varko::refused_test_hook({"VK_SYSTEMCTL"})) {
    std::fprintf(stderr, "%s\n", refused->text.c_str());
    return 1;
  }
#endif

  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("varko-setup"));
  QGuiApplication::setDesktopFileName(QStringLiteral("varko-setup"));
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  QGuiApplication::setPalette(setup::ui::lightPalette());

  const std::filesystem::path exeDir = QCoreApplication::applicationDirPath().toStdString();
  const std::filesystem::path resources = setup::ui::resources(exeDir);
  setup::ui::loadFonts(resources / "fonts");
  const QUrl logo = setup::ui::logoUrl(resources);

  setup::Environment env;
  env.env = varko::base::places::Env::current();
  env.exeDir = exeDir;
#ifdef VARKO_TEST_HOOKS
  if (const QString systemctl = qEnvironmentVariable("VK_SYSTEMCTL"); !systemctl.trimmed().isEmpty())
    env.systemctl = systemctl.toStdString();
#endif

  if (capturas) {
    setup::Model preview(env, true);
    return setup::ui::capturas(*capturas, preview, logo);
  }

  setup::Model model(env, false);
  QQmlApplicationEngine engine;
  engine.setInitialProperties({{QStringLiteral("m"), QVariant::fromValue<QObject*>(&model)},
                               {QStringLiteral("logo"), logo}});
  engine.load(QUrl(QStringLiteral("qrc:/VarkoSetup/Main.qml")));
  auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (window == nullptr) {
    std::fprintf(stderr, "no se pudo cargar la ventana\n");
    return 1;
  }

  // exit(), not quit(): quit() first asks every window to close, which the
  // close rule refuses, and would end in the rule again instead of ending.
  QObject::connect(&model, &setup::Model::quitRequested, &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  QObject::connect(&model, &setup::Model::copyRequested, &app, [](const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear(QClipboard::Clipboard);
    clipboard->setText(text, QClipboard::Clipboard);
  });
  QObject::connect(&model, &setup::Model::attentionRequested, window, [window] {
    window->show();
    window->raise();
    window->requestActivate();
    window->alert(0);
  });
  QObject::connect(&model, &setup::Model::openUrlRequested, &app, [](const QUrl& url) { QDesktopServices::openUrl(url); });

  if (QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    window->setPosition(area.x() + (area.width() - window->width()) / 2,
                        area.y() + (area.height() - window->height()) / 2);
  }
  window->show();
  window->raise();
  window->requestActivate();
  const int rc = app.exec();
  setup::ui::release(*window);
  return rc;
}
