#include <gtest/gtest.h>

#include "varko/sidecar/run.hpp"
#include "varko/sidecar/sidecar.hpp"

namespace varko::sidecar {
namespace {

TEST(Rules, ApiPaths) {
  const std::pair<const char*, bool> rows[] = {
      {"/v1/devices", true},
      {"/v1/devices?q=..//x", true},  // the query is not checked
      {"/v1/auth", true},
      {"/v1/authx/y", true},
      {"/v1/a%2fb", true},
      {"/v1", false},
      {"/v1/", true},
      {"/v2/devices", false},
      {"v1/devices", false},
      {"/v1/auth/token", false},
      {"/v1/a/../b", false},
      {"/v1//b", false},
      {"/v1/%2e%2e/admin", false},
      {"/v1/%2E./admin", false},
      {"/v1/a%2F%2Fb", false},
      {"/v1/%61uth/token", false},  // "/v1/auth/token" once decoded
      {"/v1/%2", false},
      {"/v1/%zz", false},
      {"/v1/a%5c..%5cb", false},
  };
  for (const auto& [path, allowed] : rows) EXPECT_EQ(api_path_allowed(path), allowed) << path;
}

TEST(Rules, AppIds) {
  EXPECT_TRUE(valid_id("s1"));
  EXPECT_TRUE(valid_id(std::string(64, '~')));
  EXPECT_FALSE(valid_id(""));
  EXPECT_FALSE(valid_id(std::string(65, 'a')));
  EXPECT_FALSE(valid_id("a b"));
  EXPECT_FALSE(valid_id("a\x7F"));
  EXPECT_FALSE(valid_id("\xC3\xA1"));
}

TEST(Rules, BlankLines) {
  EXPECT_TRUE(blank_line(""));
  EXPECT_TRUE(blank_line(" \t\r\x0B\x0C"));
  EXPECT_TRUE(blank_line("\xC2\xA0\xE2\x80\xA8\xE3\x80\x80\xC2\x85"));
  EXPECT_FALSE(blank_line("\xC2\xA0{}"));
  EXPECT_FALSE(blank_line("\xE2\x80\x8B"));  // a zero-width space is not white space
}

}  // namespace
}  // namespace varko::sidecar
