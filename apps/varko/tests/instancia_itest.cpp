// One app per data folder: a second launch asks the first to show its window
// and ends with 0; the first keeps running and ends cleanly on SIGTERM.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <signal.h>

#include "varko/base/places.hpp"

namespace {

constexpr int kEspera = 60'000;

QProcessEnvironment entorno(const QTemporaryDir& dir) {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("QT_QUICK_BACKEND", "software");
  env.insert("VK_DATA_DIR", dir.filePath("datos"));
  env.insert("XDG_RUNTIME_DIR", dir.path());
  return env;
}

TEST(InstanciaUnica, ASecondLaunchShowsTheFirstAndEnds) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  varko::base::places::Env e;
  e.xdg_runtime_dir = dir.path().toStdString();
  const QString socket = QString::fromStdString(
      varko::base::places::single_instance_socket(e, dir.filePath("datos").toStdString()).string());

  QProcess primera;
  primera.setProcessEnvironment(entorno(dir));
  primera.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  primera.start(VARKO_APP, {});
  ASSERT_TRUE(primera.waitForStarted(kEspera));
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(socket) || primera.state() != QProcess::Running; },
                              kEspera));
  ASSERT_EQ(primera.state(), QProcess::Running);

  for (int i = 0; i < 2; ++i) {
    QProcess segunda;
    segunda.setProcessEnvironment(entorno(dir));
    segunda.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    segunda.start(VARKO_APP, {});
    ASSERT_TRUE(segunda.waitForFinished(kEspera));
    EXPECT_EQ(segunda.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(segunda.exitCode(), 0);
  }
  // One process remains: the first, still listening.
  EXPECT_EQ(primera.state(), QProcess::Running);
  EXPECT_TRUE(QFileInfo::exists(socket));

  ::kill(static_cast<pid_t>(primera.processId()), SIGTERM);
  ASSERT_TRUE(primera.waitForFinished(kEspera));
  EXPECT_EQ(primera.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(primera.exitCode(), 0);
  EXPECT_FALSE(QFileInfo::exists(socket));
}

}  // namespace
