// The base URL, the request targets the client will send, and the forms.
#include <gtest/gtest.h>

#include "varko/api/client.hpp"
#include "varko/device/software_key.hpp"

namespace varko::api {
namespace {

std::shared_ptr<const varko::device::DeviceKey> test_key() {
  static auto key = std::make_shared<varko::device::SoftwareKey>(*varko::device::SoftwareKey::generate());
  return key;
}

class UrlTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<ApiClient>, ApiError> client(std::string_view base) {
    auto pinned = tls::Pinned::with(tls::PinSet{});
    return ApiClient::with_tls(rt_.executor(), base, test_key(), *pinned);
  }
  rt::Runtime rt_{1, 1};
};

TEST_F(UrlTest, BaseUrl) {
  EXPECT_EQ(client("http://127.0.0.1:8443").error().kind, ApiError::Kind::InsecureUrl);
  EXPECT_EQ(text(client("http://x").error()),
            "http:// sin TLS sólo se permite hacia loopback y con la feature insecure-dev");
  EXPECT_TRUE(client("HTTP://127.0.0.1").ok());  // passes; its requests fail (https only)
  auto bad = client("127.0.0.1:8443");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ApiError::Kind::BadResponse);
  EXPECT_EQ(text(bad.error()).rfind("respuesta del servidor no válida: URL base: ", 0), 0u);
  EXPECT_FALSE(client("https://").ok());
  EXPECT_FALSE(client("https://host:99999").ok());
  EXPECT_FALSE(client("https://user@host").ok());

  auto c = client("https://Api.Example:8443/base/path?q");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*(*c)->url("/v1/auth/token"), "https://api.example:8443/v1/auth/token");
  EXPECT_EQ(*(*c)->url("/v1/x?a=1&b=//y/../z"), "https://api.example:8443/v1/x?a=1&b=//y/../z");
  EXPECT_EQ(*(*c)->url("/v1/a b#frag"), "https://api.example:8443/v1/a%20b");
  EXPECT_EQ(*(*client("https://[::1]:9/"))->url("/x"), "https://[::1]:9/x");
}

// Only a plain absolute path on the base may carry the token and the proof.
TEST_F(UrlTest, PassThroughPathsThatLeaveThePlainPathAreRefused) {
  auto c = *client("https://api.example");
  const char* refused[] = {
      "",
      "v1/x",
      "https://other.example/x",
      "//other.example/x",
      "///x",
      "/\\other.example/x",
      "/v1\\..\\x",
      "/./x",
      "/v1/../admin",
      "/v1/..",
      "/v1/.",
      "/%2e%2e/x",
      "/%2E./x",
      "/v1/%2e",
      "/v1%2fx",
      "/v1%2F..%2Fx",
      "/v1%5cx",
      "/v1/x\r\nHost: other.example",
      "/v1/\x7f",
      "/v1/%0d%0a",
  };
  for (const char* p : refused) {
    auto r = c->url(p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().kind, ApiError::Kind::BadResponse) << p;
    EXPECT_EQ(r.error().detail.rfind("URL: ", 0), 0u) << p;
  }
  const char* allowed[] = {"/", "/v1/x", "/v1/.well-known/x", "/v1/..x", "/v1/x.", "/v1/%41", "/v1/x?next=//other/../"};
  for (const char* p : allowed) EXPECT_TRUE(c->url(p).ok()) << p;
  // Control characters in the query are escaped, never sent raw.
  EXPECT_EQ(*c->url("/v1?a=\r\nX: y"), "https://api.example/v1?a=%0D%0AX:%20y");
}

TEST(FormUrlencode, WhatwgSerializer) {
  EXPECT_EQ(form_urlencode({{"grant_type", "refresh_token"}, {"refresh_token", "a+b/c=d e~é"}, {"client_id", "varko-native"}}),
            "grant_type=refresh_token&refresh_token=a%2Bb%2Fc%3Dd+e%7E%C3%A9&client_id=varko-native");
}

}  // namespace
}  // namespace varko::api
