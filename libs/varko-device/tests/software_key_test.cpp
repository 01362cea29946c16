#include "varko/device/software_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "varko/base/encoding.hpp"
#include "varko/base/random.hpp"
#include "varko/device/fsutil.hpp"
#include "varko/proto/cose.hpp"

namespace varko::device {
namespace {

namespace stdfs = std::filesystem;

Bytes hex(std::string_view s) { return *hex_decode(s); }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "varko-key-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { stdfs::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const stdfs::path& path() const { return path_; }
  stdfs::path key() const { return path_ / kKeyFileName; }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  stdfs::path path_;
};

Bytes read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const stdfs::path& p, ByteView b, mode_t mode) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  ::chmod(p.c_str(), mode);
}

Bytes image(std::string_view magic, std::uint8_t version, ByteView scalar) {
  Bytes out(magic.begin(), magic.end());
  out.push_back(version);
  out.insert(out.end(), scalar.begin(), scalar.end());
  return out;
}

// The key and the signature of RFC 6979, A.2.5 (P-256, SHA-256, "sample").
const Bytes kRfcScalar = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
const Bytes kRfcPoint = hex(
    "04"
    "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
const Bytes kRfcSignature = hex(
    "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
    "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");

TEST(SoftwareKey, CreatedOnceThenLoaded) {
  TempDir dir;
  auto first = open_device_key(dir.path());
  ASSERT_TRUE(first.ok()) << first.error();
  const Bytes file = read_all(dir.key());
  ASSERT_EQ(file.size(), 37u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 5), Bytes({'v', 'k', 'd', 'k', 1}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"device.key"});

  const DeviceKey& k1 = **first;
  EXPECT_EQ(k1.spki_der().size(), 91u);
  EXPECT_EQ(k1.dev_id(), proto::cose::dev_id(k1.spki_der()));
  EXPECT_EQ(k1.hw_level(), 0);

  auto second = SoftwareKey::load_or_create(dir.key());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->dev_id(), k1.dev_id());
  EXPECT_TRUE(std::equal(second->spki_der().begin(), second->spki_der().end(), k1.spki_der().begin(),
                         k1.spki_der().end()));
  EXPECT_EQ(read_all(dir.key()), file);

  // Creating over an existing key is refused, and leaves no temporary file.
  auto again = SoftwareKey::create(dir.key());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, Error::Kind::KeyExists);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"device.key"});
  EXPECT_EQ(read_all(dir.key()), file);
}

TEST(SoftwareKey, RacingOpenersAgreeOnOneKey) {
  TempDir dir;
  std::array<std::string, 4> ids;
  std::vector<std::thread> threads;
  for (auto& id : ids) {
    threads.emplace_back([&] {
      auto k = SoftwareKey::load_or_create(dir.key());
      id = k ? k->dev_id() : text(k.error());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"device.key"});
}

TEST(SoftwareKey, PermissionsOfTheFile) {
  Bytes good = image("vkdk", 1, kRfcScalar);
  struct Case {
    mode_t mode;
    const char* text;  // empty: loads
  };
  const Case cases[] = {
      {0644, "el archivo de clave admite acceso de otros usuarios (modo 644)"},
      {0640, "el archivo de clave admite acceso de otros usuarios (modo 640)"},
      {0604, "el archivo de clave admite acceso de otros usuarios (modo 604)"},
      {0600, ""},
      {0400, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_all(dir.key(), good, c.mode);
    auto k = SoftwareKey::load_or_create(dir.key());
    if (*c.text == '\0') {
      ASSERT_TRUE(k.ok()) << std::oct << c.mode << ": " << k.error();
      EXPECT_EQ(k->spki_der().size(), 91u);
    } else {
      ASSERT_FALSE(k.ok()) << std::oct << c.mode;
      EXPECT_EQ(k.error().kind, Error::Kind::InsecureKeyFile);
      EXPECT_EQ(text(k.error()), c.text);
      EXPECT_EQ(read_all(dir.key()), good) << "an insecure key is never replaced";
    }
  }
}

TEST(SoftwareKey, InvalidFilesAreRefusedAndKept) {
  const Bytes order = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  Bytes order_minus_one = order;
  order_minus_one.back() -= 1;
  struct Case {
    const char* name;
    Bytes content;
  };
  const Case cases[] = {
      {"36 bytes", [] { Bytes b = image("vkdk", 1, kRfcScalar); b.pop_back(); return b; }()},
      {"38 bytes", [] { Bytes b = image("vkdk", 1, kRfcScalar); b.push_back(0); return b; }()},
      {"version 2", image("vkdk", 2, kRfcScalar)},
      {"other magic", image("vkdx", 1, kRfcScalar)},
      {"zero scalar", image("vkdk", 1, Bytes(32, 0))},
      {"scalar = n", image("vkdk", 1, order)},
      {"scalar above n", image("vkdk", 1, Bytes(32, 0xFF))},
      {"empty", {}},
      {"large", Bytes(100000, 0x41)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_all(dir.key(), c.content, 0600);
    auto k = SoftwareKey::load_or_create(dir.key());
    ASSERT_FALSE(k.ok()) << c.name;
    EXPECT_EQ(text(k.error()), "el archivo de clave no es válido") << c.name;
    EXPECT_EQ(read_all(dir.key()), c.content) << c.name;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"device.key"}) << c.name;
  }
  // The largest valid scalar loads.
  TempDir dir;
  write_all(dir.key(), image("vkdk", 1, order_minus_one), 0600);
  EXPECT_TRUE(SoftwareKey::load(dir.key()).ok());
}

TEST(SoftwareKey, LinksFoldersAndMissingPlaces) {
  // Entries that are no regular file are refused as they stand, never
  // followed, read or replaced.
  struct Case {
    const char* name;
    void (*make)(const stdfs::path& dir, const stdfs::path& key);
  };
  const Case cases[] = {
      {"link to a valid key",
       [](const stdfs::path& dir, const stdfs::path& key) {
         write_all(dir / "real.key", image("vkdk", 1, kRfcScalar), 0600);
         ASSERT_EQ(::symlink("real.key", key.c_str()), 0);
       }},
      {"dangling link",
       [](const stdfs::path&, const stdfs::path& key) { ASSERT_EQ(::symlink("nowhere.key", key.c_str()), 0); }},
      {"folder", [](const stdfs::path&, const stdfs::path& key) { stdfs::create_directory(key); }},
      {"named pipe", [](const stdfs::path&, const stdfs::path& key) { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    TempDir entry_dir;
    c.make(entry_dir.path(), entry_dir.key());
    auto k = SoftwareKey::load_or_create(entry_dir.key());
    ASSERT_FALSE(k.ok()) << c.name;
    EXPECT_EQ(k.error().kind, Error::Kind::InvalidKeyFile) << c.name;
    EXPECT_FALSE(stdfs::is_regular_file(stdfs::symlink_status(entry_dir.key()))) << c.name;
  }

  TempDir dir;
  auto missing = open_device_key(dir.path() / "no-such-folder");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, Error::Kind::Io);
  EXPECT_EQ(text(missing.error()).rfind("E/S del almacén local: ", 0), 0u) << text(missing.error());

  auto absent = SoftwareKey::load(dir.path() / "absent.key");
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(absent.error().not_found);
}

TEST(SoftwareKey, DeterministicSignaturesThatVerify) {
  auto key = SoftwareKey::from_signing_key(SecretBytes(kRfcScalar));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(Bytes(key->spki_der().begin() + 26, key->spki_der().end()), kRfcPoint);
  auto sig = key->sign_p256_sha256(as_bytes("sample"));
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(Bytes(sig->begin(), sig->end()), kRfcSignature);
  EXPECT_EQ(*key->sign_p256_sha256(as_bytes("sample")), *sig);

  // A sealed record verifies with the public key taken from spki_der.
  struct Claims {
    std::string dev;
    static constexpr auto fields() { return std::tuple{proto::field("dev", &Claims::dev)}; }
  };
  auto fresh = SoftwareKey::generate();
  ASSERT_TRUE(fresh.ok());
  auto sign = [&](ByteView data) { return fresh->sign_p256_sha256(data); };
  auto msg = proto::cose::seal(proto::cose::kAlgEs256, as_bytes(fresh->dev_id()), Claims{fresh->dev_id()}, sign);
  ASSERT_TRUE(msg.ok());
  auto parsed = proto::cose::Parsed::parse(*msg, proto::cose::kAlgEs256);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->kid, fresh->dev_id());
  EXPECT_TRUE(parsed->verify_es256(fresh->spki_der()).ok());
  EXPECT_FALSE(parsed->verify_es256(key->spki_der()).ok());
  EXPECT_EQ(parsed->claims<Claims>()->dev, fresh->dev_id());
}

TEST(SoftwareKey, BadScalarsAndNoEntropy) {
  for (const Bytes& bad : {Bytes(32, 0), Bytes(31, 1), Bytes(33, 1), Bytes(32, 0xFF)}) {
    auto k = SoftwareKey::from_signing_key(SecretBytes(bad));
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().kind, Error::Kind::InvalidArgument);
  }
  set_random_source_for_testing([](std::span<std::uint8_t>) { return false; });
  auto k = SoftwareKey::generate();
  TempDir dir;
  auto tmp = fsutil::write_temp(dir.key(), as_bytes("x"));
  set_random_source_for_testing({});
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(text(k.error()), "el sistema no dio entropía");
  ASSERT_FALSE(tmp.ok());
  EXPECT_EQ(tmp.error().kind, Error::Kind::NoEntropy);
}

TEST(Fsutil, TemporaryFilesAndPublishing) {
  TempDir dir;
  auto no_name = fsutil::write_temp(dir.path() / "", as_bytes("x"));
  ASSERT_FALSE(no_name.ok());
  EXPECT_EQ(text(no_name.error()), "parámetro no válido: ruta sin nombre de archivo");

  auto tmp = fsutil::write_temp(dir.key(), as_bytes("abc"));
  ASSERT_TRUE(tmp.ok());
  const std::string name = tmp->filename().string();
  EXPECT_EQ(tmp->parent_path(), dir.path());
  EXPECT_EQ(name.size(), std::string(".device.key.").size() + 16 + 4) << name;
  EXPECT_EQ(name.rfind(".device.key.", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  EXPECT_EQ(read_all(*tmp), Bytes({'a', 'b', 'c'}));
  struct stat st {};
  ASSERT_EQ(::stat(tmp->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  stdfs::remove(*tmp);

  ASSERT_TRUE(fsutil::write_new_private(dir.key(), as_bytes("one")).ok());
  auto second = fsutil::write_new_private(dir.key(), as_bytes("two"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(text(second.error()), "ya existe una clave de dispositivo: no se reemplaza");
  EXPECT_EQ(read_all(dir.key()), Bytes({'o', 'n', 'e'}));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"device.key"});

  auto nowhere = fsutil::write_new_private(dir.path() / "missing" / "device.key", as_bytes("x"));
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().kind, Error::Kind::Io);
  fsutil::sync_dir(dir.key());
  fsutil::sync_dir("device.key");
}

TEST(DeviceError, Texts) {
  struct Case {
    Error error;
    const char* text;
  };
  Error io = Error::of(Error::Kind::Io);
  io.detail = "No such file or directory";
  Error tpm = Error::of(Error::Kind::TpmFailed);
  tpm.op = "firmar";
  tpm.detail = "ocupado";
  Error tpm_gone = Error::of(Error::Kind::TpmUnavailable);
  tpm_gone.detail = "sin dispositivo";
  const Case cases[] = {
      {io, "E/S del almacén local: No such file or directory"},
      {Error::of(Error::Kind::InvalidKeyFile), "el archivo de clave no es válido"},
      {Error::of(Error::Kind::KeyExists), "ya existe una clave de dispositivo: no se reemplaza"},
      {Error::of(Error::Kind::SignFailed), "la clave no pudo firmar"},
      {Error::of(Error::Kind::InvalidNonce), "nonce no válido"},
      {Error::wrap(proto::cose::Error::Payload), "payload no canónico o con campos desconocidos"},
      {Error::of(Error::Kind::KeyStoreUnavailable), "almacén de claves no disponible en esta plataforma"},
      {tpm_gone, "TPM no disponible: sin dispositivo"},
      {Error::of(Error::Kind::TpmRejectedKey), "el TPM rechazó la clave guardada"},
      {tpm, "el TPM falló en firmar: ocupado"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.error), c.text);
  EXPECT_EQ(fmt::format("{}", Error::of(Error::Kind::NoEntropy)), "el sistema no dio entropía");
}

}  // namespace
}  // namespace varko::device
