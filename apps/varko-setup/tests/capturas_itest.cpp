// varko-setup --capturas DIR, the program itself: eight 520×660 PNG files and
// their paths, older pictures replaced and other files left alone; a folder
// that cannot be written gives a line per picture on standard error and
// exit status 1, and no path.
#include <QImage>
#include <QProcess>
#include <QStringList>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fsys = std::filesystem;

struct Outcome {
  int rc = -1;
  QStringList out, err;
};

Outcome capturas(const fsys::path& dir) {
  QProcess p;
  p.setProgram(QStringLiteral(VARKO_SETUP));
  p.setArguments({QStringLiteral("--capturas"), QString::fromStdString(dir.string())});
  auto env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("QT_QPA_PLATFORM"));  // the mode chooses offscreen itself
  p.setProcessEnvironment(env);
  p.start();
  EXPECT_TRUE(p.waitForFinished(120000));
  Outcome r;
  r.rc = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  for (const QString& line : QString::fromUtf8(p.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
    if (!line.startsWith(QLatin1String("QStandardPaths:"))) r.err << line;
  return r;
}

class Temp {
 public:
  Temp() {
    std::string t = (fsys::temp_directory_path() / "varko-capturas-XXXXXX").string();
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

const char* const kNames[] = {"01-bienvenida", "02-permisos",   "03-codigo", "04-codigo-vencido",
                              "05-quien-pide", "06-contrasena", "07-listo",  "08-ya-instalado"};

TEST(Capturas, EightPicturesAndTheirPaths) {
  Temp t;
  const fsys::path dir = t.path() / "nueva/carpeta";
  fsys::create_directories(dir);
  std::ofstream(dir / "01-bienvenida.png") << "una imagen vieja";
  std::ofstream(dir / "notas.txt") << "otra cosa";
  const Outcome r = capturas(dir);
  EXPECT_EQ(r.rc, 0);
  EXPECT_THAT(r.err, ::testing::IsEmpty()) << r.err.join(QLatin1Char('\n')).toStdString();
  ASSERT_EQ(r.out.size(), 8);
  for (int i = 0; i < 8; ++i) {
    const fsys::path file = dir / (std::string(kNames[i]) + ".png");
    EXPECT_EQ(r.out[i].toStdString(), file.string());
    QImage img(QString::fromStdString(file.string()), "PNG");
    EXPECT_EQ(img.size(), QSize(520, 660)) << kNames[i];
  }
  std::ifstream notes(dir / "notas.txt");
  std::stringstream ss;
  ss << notes.rdbuf();
  EXPECT_EQ(ss.str(), "otra cosa");
  // Nothing but the eight pictures and the other file: no temporary left.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fsys::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 9);

  // A relative folder prints absolute paths.
  QProcess p;
  p.setWorkingDirectory(QString::fromStdString(t.path().string()));
  p.start(QStringLiteral(VARKO_SETUP), {QStringLiteral("--capturas"), QStringLiteral("rel")});
  ASSERT_TRUE(p.waitForFinished(120000));
  EXPECT_EQ(p.exitCode(), 0);
  const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 8);
  EXPECT_EQ(lines[0].toStdString(), (t.path() / "rel/01-bienvenida.png").string());
}

TEST(Capturas, AFolderThatCannotBeWritten) {
  Temp t;
  std::ofstream(t.path() / "archivo") << "no es una carpeta";
  const Outcome r = capturas(t.path() / "archivo/dentro");
  EXPECT_EQ(r.rc, 1);
  EXPECT_THAT(r.out, ::testing::IsEmpty());
  ASSERT_EQ(r.err.size(), 8) << r.err.join(QLatin1Char('\n')).toStdString();
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(r.err[i].startsWith(QStringLiteral("no se pudo dibujar ") + QLatin1String(kNames[i]) + QLatin1String(": ")))
        << r.err[i].toStdString();
}

}  // namespace
