// The thumbnail store over a temporary folder.
#include "varko/app/thumbnails.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace varko::app {
namespace {

namespace fsys = std::filesystem;

class MiniaturasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raiz_ = fsys::temp_directory_path() / ("varko-miniaturas-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(raiz_);
    fsys::create_directories(raiz_);
  }
  void TearDown() override { fsys::remove_all(raiz_); }
  QString carpeta() const { return QString::fromStdString((raiz_ / "datos" / "miniaturas").string()); }
  // Waits for the store's file work, then delivers what it posted.
  static void terminar(Miniaturas& m) {
    m.esperarTrabajo();
    QCoreApplication::processEvents();
  }
  static QByteArray jpeg(char relleno, int n) {
    QByteArray b("\xFF\xD8");
    b += QByteArray(n, relleno);
    b += "\xFF\xD9";
    return b;
  }
  fsys::path raiz_;
};

TEST_F(MiniaturasTest, StoreDeleteAndVersions) {
  Miniaturas m(carpeta());
  QSignalSpy spy(&m, &Miniaturas::cambiado);
  // No folder: nothing known, nothing created.
  EXPECT_FALSE(m.de(123456789));
  m.guardar(123456789, QByteArray());
  m.borrar(123456789);
  terminar(m);
  EXPECT_EQ(spy.count(), 0);
  EXPECT_FALSE(fsys::exists(carpeta().toStdString()));

  m.guardar(123456789, jpeg('a', 10));
  terminar(m);
  ASSERT_EQ(spy.count(), 1);
  auto primera = m.de(123456789);
  ASSERT_TRUE(primera);
  EXPECT_EQ(primera->ruta, carpeta() + "/123456789.jpg");
  m.guardar(123456789, jpeg('b', 10));
  terminar(m);
  ASSERT_EQ(spy.count(), 2);
  auto segunda = m.de(123456789);
  ASSERT_TRUE(segunda);
  EXPECT_NE(*primera, *segunda);
  EXPECT_NE(primera->id(), segunda->id());

  // Files 0600 in a 0700 folder.
  struct stat st {};
  ASSERT_EQ(::stat(carpeta().toStdString().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(segunda->ruta.toStdString().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  m.borrar(123456789);
  terminar(m);
  EXPECT_EQ(spy.count(), 3);
  EXPECT_FALSE(m.de(123456789));
  EXPECT_FALSE(fsys::exists(segunda->ruta.toStdString()));
  m.borrar(123456789);
  terminar(m);
  EXPECT_EQ(spy.count(), 3);
}

TEST_F(MiniaturasTest, ReadsTheFolderOnce) {
  fsys::create_directories(carpeta().toStdString());
  for (const char* n : {"123456789.jpg", "abc.jpg", "12.png", ".jpg"}) {
    std::ofstream(fsys::path(carpeta().toStdString()) / n) << "x";
  }
  fsys::create_directories(fsys::path(carpeta().toStdString()) / "987654321.jpg");
  Miniaturas m(carpeta());
  EXPECT_TRUE(m.de(123456789));
  EXPECT_FALSE(m.de(987654321));
  // Files added by others later are not noticed.
  std::ofstream(fsys::path(carpeta().toStdString()) / "111111111.jpg") << "x";
  EXPECT_FALSE(m.de(111111111));
}

TEST_F(MiniaturasTest, ReadersNeverSeeAPartialPictureAndTheLastStoreWins) {
  Miniaturas m(carpeta());
  QSignalSpy spy(&m, &Miniaturas::cambiado);
  const std::string archivo = m.archivoDe(123456789).toStdString();
  std::atomic<bool> fin{false};
  std::atomic<int> lecturas{0}, malas{0};
  std::thread lector([&] {
    while (!fin.load()) {
      std::ifstream in(archivo, std::ios::binary);
      if (!in) continue;
      std::string b((std::istreambuf_iterator<char>(in)), {});
      ++lecturas;
      if (b.size() < 4 || b.compare(0, 2, "\xFF\xD8") != 0 || b.compare(b.size() - 2, 2, "\xFF\xD9") != 0) ++malas;
    }
  });
  constexpr int kVeces = 60;
  for (int i = 0; i < kVeces; ++i) m.guardar(123456789, jpeg(static_cast<char>('a' + i % 26), 200000 + i * 1000));
  terminar(m);
  // One more read after the last store, so the reader saw at least a file.
  while (lecturas.load() == 0) std::this_thread::yield();
  fin = true;
  lector.join();
  EXPECT_EQ(malas.load(), 0);
  EXPECT_EQ(spy.count(), kVeces);
  // The last store wins.
  std::ifstream fin_(archivo, std::ios::binary);
  const std::string ultimo((std::istreambuf_iterator<char>(fin_)), {});
  const QByteArray esperado = jpeg(static_cast<char>('a' + (kVeces - 1) % 26), 200000 + (kVeces - 1) * 1000);
  EXPECT_EQ(ultimo, esperado.toStdString());
  // Nothing but the picture is left behind.
  int archivos = 0;
  for ([[maybe_unused]] const auto& e : fsys::directory_iterator(carpeta().toStdString())) ++archivos;
  EXPECT_EQ(archivos, 1);
}

}  // namespace
}  // namespace varko::app
