// The installer's real window under a private X server (xcb): its title and
// fixed size, then the keyboard alone: Tab reaches "Cancelar" and Space
// presses it, which ends the program.
#include <QProcess>
#include <QStringList>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "varko/input/testing/xvfb.hpp"

namespace {

namespace fsys = std::filesystem;

QString run(const QString& program, const QStringList& args, const QProcessEnvironment& env, int* rc = nullptr) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(program, args);
  EXPECT_TRUE(p.waitForFinished(30000)) << program.toStdString();
  if (rc) *rc = p.exitCode();
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

TEST(Window, TitleSizeAndTheKeyboard) {
  varko::input::testing::Xvfb x;
  std::string t = (fsys::temp_directory_path() / "varko-setup-ventana-XXXXXX").string();
  ASSERT_NE(::mkdtemp(t.data()), nullptr);
  const fsys::path home = t;

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(x.display()));
  env.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
  env.remove(QStringLiteral("XDG_DATA_HOME"));
  env.remove(QStringLiteral("XDG_CONFIG_HOME"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  // Qt's xcb platform looks for the desktop's session bus through libdbus,
  // which keeps a buffer it never frees when there is none: an outside
  // library's leak, the only one left out of the leak check.
  {
    std::ofstream(home / "lsan.supp") << "leak:libdbus-1.so\n";
    QString lsan = env.value(QStringLiteral("LSAN_OPTIONS"));
    if (!lsan.isEmpty()) lsan += QLatin1Char(':');
    env.insert(QStringLiteral("LSAN_OPTIONS"), lsan + QStringLiteral("suppressions=") +
                                                    QString::fromStdString((home / "lsan.supp").string()));
  }
  QProcess setup;
  setup.setProcessEnvironment(env);
  setup.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  setup.start(QStringLiteral(VARKO_SETUP), {});
  ASSERT_TRUE(setup.waitForStarted());

  const QString id = run(QStringLiteral("xdotool"),
                         {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"),
                          QStringLiteral("^varko en este equipo$")},
                         env)
                         .section(QLatin1Char('\n'), 0, 0);
  ASSERT_FALSE(id.isEmpty());
  const QString geometry = run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), id}, env);
  EXPECT_TRUE(geometry.contains(QStringLiteral("Geometry: 520x660"))) << geometry.toStdString();
  // Not resizable: the size hints hold the same minimum and maximum.
  const QString hints = run(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("WM_NORMAL_HINTS")}, env);
  EXPECT_TRUE(hints.contains(QStringLiteral("minimum size: 520 by 660"))) << hints.toStdString();
  EXPECT_TRUE(hints.contains(QStringLiteral("maximum size: 520 by 660"))) << hints.toStdString();

  int rc = -1;
  run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id}, env, &rc);
  EXPECT_EQ(rc, 0);
  // Without a configuration "Instalar" is disabled; Tab reaches "Cancelar"
  // first, and Space presses it.
  run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("space")}, env, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(setup.waitForFinished(30000));
  EXPECT_EQ(setup.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(setup.exitCode(), 0);
  if (setup.state() != QProcess::NotRunning) {
    setup.kill();
    setup.waitForFinished();
  }
  std::error_code ec;
  fsys::remove_all(home, ec);
}

}  // namespace
