#include "varko/core/disk_store.hpp"

#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "varko/base/files.hpp"
#include "tid.hpp"

namespace varko::core {
namespace {

namespace fsys = std::filesystem;
using peer::Offer;
using peer::Tid;

using testing::tid_of;

peer::Sha256 sha_of(peer::ByteView data) {
  peer::Sha256 out{};
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

peer::Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  peer::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fsys::temp_directory_path() /
            ("varko-store-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(root_);
    dir_ = root_ / "Downloads" / "varko";
  }
  void TearDown() override { fsys::remove_all(root_); }

  DiskFileStore make(std::uint64_t limit = 1 << 20, std::uint64_t reserve = 0) {
    DiskFileStore s(DiskStoreConfig{dir_, limit, reserve});
    s.with_free_space([this](const fsys::path&) -> Result<std::uint64_t, std::error_code> {
      if (free_) return *free_;
      return err(std::make_error_code(std::errc::io_error));
    });
    return s;
  }

  // Offers, writes in chunks of `chunk` bytes and finishes with the right digest.
  Result<bool, DiskStoreError> receive(DiskFileStore& s, const Tid& tid, const std::string& name,
                                       const peer::Bytes& data, std::size_t chunk = 7) {
    auto b = s.begin(Offer{tid, name, data.size()});
    EXPECT_TRUE(b.ok());
    EXPECT_EQ(*b, peer::ReceiveStart::accept_from(0));
    for (std::size_t off = 0; off < data.size(); off += chunk) {
      const auto n = std::min(chunk, data.size() - off);
      EXPECT_TRUE(s.write_chunk(tid, off, peer::ByteView(data).subspan(off, n)).ok());
    }
    return s.finish_file(tid, sha_of(data));
  }

  std::set<std::string> listing() const {
    std::set<std::string> out;
    if (!fsys::exists(dir_)) return out;
    for (const auto& e : fsys::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  std::set<std::string> partials() const {
    std::set<std::string> out;
    for (const auto& n : listing()) {
      if (n.starts_with(".varko-") && n.ends_with(".part")) out.insert(n);
    }
    return out;
  }

  fsys::path root_;
  fsys::path dir_;
  std::optional<std::uint64_t> free_ = std::uint64_t{1} << 40;
};

TEST_F(Store, StoresTheExactBytesPrivatelyMarkedAndAnnounced) {
  auto [tx, rx] = rt::unbounded<SavedFile>();
  auto s = make();
  s.with_notify(std::move(tx));
  const auto data = pattern(100'000);
  ASSERT_TRUE(s.begin(Offer{tid_of(1), "informe.pdf", data.size()}).ok());
  EXPECT_EQ(partials().size(), 1u);  // while receiving, only the partial file exists
  EXPECT_EQ(listing(), partials());
  EXPECT_TRUE(s.write_chunk(tid_of(1), 0, peer::ByteView(data).first(65536)).ok());
  EXPECT_TRUE(s.write_chunk(tid_of(1), 65536, peer::ByteView(data).subspan(65536)).ok());
  auto r = s.finish_file(tid_of(1), sha_of(data));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);

  const auto path = dir_ / "informe.pdf";
  EXPECT_EQ(listing(), std::set<std::string>{"informe.pdf"});
  EXPECT_EQ(*fs::read_file(path, 1 << 20), data);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No mark of origin: no program here reads one.
  std::array<char, 64> mark{};
  EXPECT_LT(::getxattr(path.c_str(), "user.com.apple.quarantine", mark.data(), mark.size()), 0);
  EXPECT_EQ(errno, ENODATA) << "the folder's file system takes user attributes, and the file has none";
  EXPECT_EQ(rx.try_receive(), (SavedFile{path, data.size()}));
  EXPECT_EQ(s.receiving(), 0u);
}

TEST_F(Store, EmptyAndOneByteFiles) {
  auto s = make();
  EXPECT_TRUE(*receive(s, tid_of(1), "vacío", {}));
  EXPECT_TRUE(*receive(s, tid_of(2), "uno", peer::Bytes{0x42}));
  EXPECT_EQ(fsys::file_size(dir_ / "vacío"), 0u);
  EXPECT_EQ(*fs::read_file(dir_ / "uno", 10), peer::Bytes{0x42});
  EXPECT_TRUE(partials().empty());
}

TEST_F(Store, TakenNamesGetTheNextFreeNumber) {
  auto s = make();
  const auto data = pattern(10);
  EXPECT_TRUE(*receive(s, tid_of(1), "informe.pdf", data));
  EXPECT_TRUE(*receive(s, tid_of(2), "informe.pdf", data));
  EXPECT_TRUE(*receive(s, tid_of(3), "informe", data));
  EXPECT_TRUE(*receive(s, tid_of(4), "informe", data));
  EXPECT_TRUE(*receive(s, tid_of(5), "CON.txt", data));
  EXPECT_EQ(listing(), (std::set<std::string>{"informe.pdf", "informe (1).pdf", "informe", "informe (1)", "_CON.txt"}));

  // An existing file under the final name is never replaced, also when it is
  // a link somewhere else.
  ASSERT_EQ(::symlink("/nonexistent", (dir_ / "enlace.txt").c_str()), 0);
  EXPECT_TRUE(*receive(s, tid_of(6), "enlace.txt", data));
  EXPECT_TRUE(fsys::is_symlink(dir_ / "enlace.txt"));
  EXPECT_EQ(*fs::read_file(dir_ / "enlace (1).txt", 100), data);
}

TEST_F(Store, WhenAllThousandNamesAreTakenNothingIsLeftBehind) {
  fsys::create_directories(dir_);
  fsys::permissions(dir_, fsys::perms::owner_all);
  for (int i = 0; i <= 999; ++i) {
    const auto name = i == 0 ? std::string("x.bin") : "x (" + std::to_string(i) + ").bin";
    ASSERT_TRUE(fs::replace_file(dir_ / name, peer::Bytes{}).ok());
  }
  auto s = make();
  auto r = receive(s, tid_of(1), "x.bin", pattern(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DiskStoreError::Kind::NoFreeName);
  EXPECT_TRUE(partials().empty());
  EXPECT_EQ(listing().size(), 1000u);
}

TEST_F(Store, AWrongDigestOrAShortFileIsNotAcceptedAndLeavesNothing) {
  auto s = make();
  const auto data = pattern(1000);
  ASSERT_TRUE(s.begin(Offer{tid_of(1), "a.bin", data.size()}).ok());
  ASSERT_TRUE(s.write_chunk(tid_of(1), 0, data).ok());
  auto bad = sha_of(data);
  bad[31] ^= 1;
  EXPECT_EQ(s.finish_file(tid_of(1), bad).value_or(true), false);

  ASSERT_TRUE(s.begin(Offer{tid_of(2), "b.bin", data.size()}).ok());
  ASSERT_TRUE(s.write_chunk(tid_of(2), 0, peer::ByteView(data).first(999)).ok());
  EXPECT_EQ(s.finish_file(tid_of(2), sha_of(data)).value_or(true), false);
  EXPECT_TRUE(listing().empty());
  EXPECT_EQ(s.finish_file(tid_of(2), sha_of(data)).error().kind, DiskStoreError::Kind::UnknownTransfer);
}

TEST_F(Store, BadWritesAreRefusedAndTheReceptionGoesOn) {
  auto s = make();
  const auto data = pattern(20);
  ASSERT_TRUE(s.begin(Offer{tid_of(1), "a", data.size()}).ok());
  ASSERT_TRUE(s.write_chunk(tid_of(1), 0, peer::ByteView(data).first(10)).ok());
  EXPECT_EQ(s.write_chunk(tid_of(1), 11, peer::ByteView(data).subspan(10)).error().kind,
            DiskStoreError::Kind::OutOfOrder);
  EXPECT_EQ(s.write_chunk(tid_of(1), 10, pattern(11)).error().kind, DiskStoreError::Kind::TooMuchData);
  EXPECT_EQ(s.write_chunk(tid_of(9), 0, data).error().kind, DiskStoreError::Kind::UnknownTransfer);
  EXPECT_EQ(s.write(tid_of(9), 0, data).error().text, "transferencia desconocida");
  ASSERT_TRUE(s.write_chunk(tid_of(1), 10, peer::ByteView(data).subspan(10)).ok());
  EXPECT_TRUE(*s.finish_file(tid_of(1), sha_of(data)));
  EXPECT_EQ(*fs::read_file(dir_ / "a", 100), data);
}

TEST_F(Store, OffersRefusedWithoutError) {
  auto s = make(100);
  EXPECT_EQ(*s.begin(Offer{tid_of(1), "a/b", 1}), peer::ReceiveStart::refused());
  EXPECT_EQ(*s.begin(Offer{tid_of(1), "grande", 101}), peer::ReceiveStart::refused());
  EXPECT_EQ(*s.begin(Offer{tid_of(1), "justo", 100}), peer::ReceiveStart::accept_from(0));
  EXPECT_EQ(*s.begin(Offer{tid_of(1), "otro", 1}), peer::ReceiveStart::refused());  // same id running
  EXPECT_EQ(s.receiving(), 1u);
  auto d = s.begin_receive_deferred(Offer{tid_of(2), "x", 1});
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->is_pending());
  EXPECT_EQ(s.read(tid_of(1), 0, 1).error().text, "este almacén sólo recibe archivos");
  EXPECT_EQ(s.sha256(tid_of(1)).error().text, "este almacén sólo recibe archivos");
}

TEST_F(Store, FreeSpaceCountsWhatRunningReceptionsStillNeed) {
  auto s = make(1 << 20, 50);
  free_ = 100 + 50;  // exactly the first offer plus the reserve
  ASSERT_EQ(*s.begin(Offer{tid_of(1), "a", 100}), peer::ReceiveStart::accept_from(0));
  ASSERT_TRUE(s.write_chunk(tid_of(1), 0, pattern(40)).ok());
  // 60 bytes still to come for the first file + 10 + 50 reserve = 120.
  free_ = 119;
  auto r = s.begin(Offer{tid_of(2), "b", 10});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DiskStoreError::Kind::NoSpace);
  EXPECT_EQ(text(r.error()), "no hay espacio libre suficiente en el volumen de destino");
  free_ = 120;
  EXPECT_TRUE(s.begin(Offer{tid_of(2), "b", 10}).ok());
  // Saturating sums: a huge reserve refuses, never wraps.
  auto huge = make(~std::uint64_t{0}, ~std::uint64_t{0});
  free_ = ~std::uint64_t{0} - 1;
  EXPECT_EQ(huge.begin(Offer{tid_of(3), "c", 10}).error().kind, DiskStoreError::Kind::NoSpace);
  // A failed query skips the check.
  free_.reset();
  EXPECT_TRUE(s.begin(Offer{tid_of(4), "d", 1000}).ok());
}

TEST_F(Store, UnsafeFoldersAreRefused) {
  fsys::create_directories(root_);
  const auto open_dir = root_ / "abierta";
  fsys::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  DiskFileStore a(DiskStoreConfig{open_dir, 100, 0});
  auto r = a.begin(Offer{tid_of(1), "x", 1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text(r.error()),
            "la carpeta de destino no es segura: otros usuarios pueden escribir en la carpeta de destino");

  const auto link = root_ / "enlace";
  ASSERT_EQ(::symlink(open_dir.c_str(), link.c_str()), 0);
  ::chmod(open_dir.c_str(), 0700);
  DiskFileStore b(DiskStoreConfig{link, 100, 0});
  EXPECT_EQ(text(b.begin(Offer{tid_of(1), "x", 1}).error()),
            "la carpeta de destino no es segura: la carpeta de destino es un enlace simbólico");

  ASSERT_TRUE(fs::replace_file(root_ / "archivo", peer::Bytes{}).ok());
  DiskFileStore c(DiskStoreConfig{root_ / "archivo", 100, 0});
  EXPECT_EQ(c.begin(Offer{tid_of(1), "x", 1}).error().kind, DiskStoreError::Kind::PrepareDir);
  EXPECT_TRUE(fsys::is_empty(open_dir));
}

TEST_F(Store, AbortAndDropDeletePartialFiles) {
  {
    auto s = make();
    ASSERT_TRUE(s.begin(Offer{tid_of(1), "a", 10}).ok());
    ASSERT_TRUE(s.begin(Offer{tid_of(2), "b", 10}).ok());
    ASSERT_TRUE(s.write_chunk(tid_of(2), 0, pattern(5)).ok());
    EXPECT_EQ(partials().size(), 2u);
    s.abort(tid_of(1));
    s.abort(tid_of(7));  // unknown: ignored
    EXPECT_EQ(partials().size(), 1u);
    EXPECT_EQ(s.receiving(), 1u);
  }
  EXPECT_TRUE(listing().empty());
}

TEST_F(Store, StartUpCleaningRemovesOnlyOurPartialFiles) {
  EXPECT_EQ(*clean_stale_partials(dir_), 0u);  // no folder yet
  fsys::create_directories(dir_);
  for (const char* name : {".varko-0123.part", ".varko-x.partial", "varko-1.part", ".varko-.part"}) {
    ASSERT_TRUE(fs::replace_file(dir_ / name, peer::Bytes{1}).ok());
  }
  ASSERT_EQ(::symlink((dir_ / "varko-1.part").c_str(), (dir_ / ".varko-2.part").c_str()), 0);
  fsys::create_directories(dir_ / ".varko-3.part");
  EXPECT_EQ(*clean_stale_partials(dir_), 2u);
  EXPECT_EQ(listing(), (std::set<std::string>{".varko-x.partial", "varko-1.part", ".varko-2.part", ".varko-3.part"}));
}

TEST_F(Store, DefaultFolderAndHex) {
  // The process's own environment; the folder's rules are the places' table.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(default_download_dir(), std::nullopt);
  ::setenv("HOME", "", 1);
  EXPECT_EQ(default_download_dir(), std::nullopt);
  ::setenv("HOME", "casa/ana", 1);
  EXPECT_EQ(default_download_dir(), std::nullopt);
  ::setenv("HOME", root_.c_str(), 1);
  EXPECT_EQ(default_download_dir(), dir_);
  fsys::create_directories(root_ / ".config");
  ASSERT_TRUE(fs::replace_file(root_ / ".config/user-dirs.dirs", as_bytes("XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n")).ok());
  EXPECT_EQ(default_download_dir(), root_ / "Descargas/varko");
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }

  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(hex_lower(b), "00112233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace varko::core
