#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "varko/base/encoding.hpp"
#include "varko/base/files.hpp"
#include "varko/base/random.hpp"
#include "varko/base/result.hpp"
#include "varko/base/secret.hpp"
#include "varko/base/test_hooks.hpp"

namespace varko {
namespace {

TEST(Encoding, Base32MatchesRfc4648) {
  struct Row {
    const char* in;
    const char* out;
  };
  for (auto [in, out] : {Row{"", ""}, Row{"f", "MY"}, Row{"fo", "MZXQ"}, Row{"foo", "MZXW6"},
                         Row{"foob", "MZXW6YQ"}, Row{"fooba", "MZXW6YTB"}, Row{"foobar", "MZXW6YTBOI"}}) {
    EXPECT_EQ(base32_encode(as_bytes(in)), out) << in;
  }
}

TEST(Encoding, Base64UrlIsStrict) {
  struct Row {
    const char* text;
    bool ok;
  };
  const Row rows[] = {
      {"", true},       {"Zg", true},     {"Zm8", true},      {"Zm9v", true}, {"_-8", true},
      {"Zh", false},    // trailing bits not zero
      {"Zm9=", false},  // padding
      {"Zm9vY", false}, // length 1 mod 4
      {"Zm+v", false},  // standard alphabet
      {"Zm v", false},
  };
  for (const auto& r : rows) EXPECT_EQ(base64url_decode(r.text).has_value(), r.ok) << r.text;
  EXPECT_EQ(base64url_encode(*base64url_decode("_-8")), "_-8");
  EXPECT_EQ(base64url_encode(as_bytes("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(as_bytes("fo")), "Zm8=");
}

TEST(Encoding, Utf8) {
  EXPECT_TRUE(is_utf8(std::string_view("año €")));
  EXPECT_FALSE(is_utf8(std::string_view("\xC0\xAF")));          // overlong
  EXPECT_FALSE(is_utf8(std::string_view("\xED\xA0\x80")));      // surrogate
  EXPECT_FALSE(is_utf8(std::string_view("\xE2\x82")));          // cut short
  EXPECT_FALSE(is_utf8(std::string_view("\xF4\x90\x80\x80")));  // above U+10FFFF
}

TEST(Secret, MovesLeaveNothingAndCompareByValue) {
  SecretBytes a(std::string_view("contraseña"));
  SecretBytes b = a.clone();
  EXPECT_TRUE(a == b);
  SecretBytes c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.view(), "contraseña");
  c.append(as_bytes("!"));
  EXPECT_FALSE(c == b);
}

TEST(Result, CarriesValueOrError) {
  auto f = [](int x) -> Result<int, std::string> {
    if (x < 0) return err(std::string("negativo"));
    return x * 2;
  };
  auto g = [&](int x) -> Result<int, std::string> {
    VARKO_TRY(int y, f(x));
    return y + 1;
  };
  EXPECT_EQ(*g(2), 5);
  EXPECT_EQ(g(-1).error(), "negativo");
}

TEST(Files, WriteReadAndRefuseLinks) {
  auto dir = std::filesystem::path(testing::TempDir()) / "varko-files-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto target = dir / "state.bin";
  ASSERT_TRUE(fs::replace_file(target, as_bytes("uno")).ok());
  ASSERT_TRUE(fs::replace_file(target, as_bytes("dos")).ok());
  fs::FileInfo info;
  auto data = fs::read_file(target, 100, &info);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(as_text(*data), "dos");
  EXPECT_EQ(info.mode & 0777, 0600u);

  EXPECT_EQ(fs::publish_new_file(target, as_bytes("tres")).error().kind, fs::FileError::Kind::Exists);
  EXPECT_EQ(fs::read_file(target, 2).error().kind, fs::FileError::Kind::TooLarge);

  std::filesystem::create_symlink(target, dir / "link");
  EXPECT_EQ(fs::read_file(dir / "link", 100).error().kind, fs::FileError::Kind::NotRegular);
  EXPECT_TRUE(fs::read_file(dir / "missing", 100).error().not_found());
  EXPECT_EQ(fs::write_temp(dir / "", as_bytes("x")).error().kind, fs::FileError::Kind::NoFileName);

  // Only the target and the link remain: no temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2u);
  std::filesystem::remove_all(dir);
}

TEST(Random, InjectedSourceIsUsed) {
  set_random_source_for_testing([](std::span<std::uint8_t> out) {
    for (auto& b : out) b = 7;
    return true;
  });
  std::array<std::uint8_t, 4> buf{};
  ASSERT_TRUE(random_bytes(buf));
  EXPECT_EQ(buf[3], 7);
  set_random_source_for_testing(nullptr);
  ASSERT_TRUE(random_bytes(buf));
}

// The first hook set wins; blank values count as unset.
TEST(TestHooks, FirstSetHookIsRefused) {
  ::setenv("VK_GANCHO_B", " \t", 1);
  EXPECT_FALSE(refused_test_hook({"VK_GANCHO_A", "VK_GANCHO_B"}));
  ::setenv("VK_GANCHO_C", "1", 1);
  ::setenv("VK_GANCHO_D", "x", 1);
  auto refused = refused_test_hook({"VK_GANCHO_A", "VK_GANCHO_B", "VK_GANCHO_C", "VK_GANCHO_D"});
  ::unsetenv("VK_GANCHO_B");
  ::unsetenv("VK_GANCHO_C");
  ::unsetenv("VK_GANCHO_D");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->hook, "VK_GANCHO_C");
  EXPECT_EQ(refused->text, "VK_GANCHO_C sólo existe en builds de pruebas");
}

TEST(TestHooks, IceAddressLists) {
  using List = std::vector<std::string>;
  const std::pair<std::string_view, List> cases[] = {
      {"", {}},
      {"127.0.0.1", {"127.0.0.1"}},
      {" 127.0.0.1 ,\t::1\n", {"127.0.0.1", "::1"}},
      {",,  ,10.0.0.2,", {"10.0.0.2"}},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(ice_address_list(value), want) << value;
}

}  // namespace
}  // namespace varko
