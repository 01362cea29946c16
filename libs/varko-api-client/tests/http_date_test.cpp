#include "varko/api/http_date.hpp"

#include <gtest/gtest.h>

namespace varko::api {
namespace {

TEST(ParseHttpDate, ImfFixdateCases) {
  struct Row {
    const char* name;
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const Row rows[] = {
      {"RFC 9110 example", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"one-digit day", "Sun, 6 Nov 1994 08:49:37 GMT", 784111777},
      {"first second of 1970", "Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"second 60", "Sun, 06 Nov 1994 08:49:60 GMT", 784111800},
      {"week day not checked", "Xyz, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"leap day", "Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"day past the month's end rolls over", "Mon, 32 Jan 2024 00:00:00 GMT", 1706745600},
      {"before 1970", "Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
      {"lower-case week day is fine, lower-case month is not", "Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"minute 60", "Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"UTC instead of GMT", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"two spaces", "Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"missing part", "Sun, 06 Nov 1994 GMT", std::nullopt},
      {"two time pieces", "Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"empty day", "Sun,  Nov 1994 08:49:37 GMT", std::nullopt},
      {"negative year", "Sun, 06 Nov -1994 08:49:37 GMT", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_http_date(row.text), row.want) << row.name;
}

TEST(ParseHttpDate, FormatRoundTrips) {
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  for (std::uint64_t t : {0ull, 951782400ull, 1709208000ull, 4102444799ull}) {
    EXPECT_EQ(parse_http_date(format_http_date(t)), t) << t;
  }
}

TEST(ParseRetryAfter, SecondsOnly) {
  struct Row {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const Row rows[] = {{"120", 120},
                      {"+5", 5},
                      {"0", 0},
                      {"18446744073709551615", 18446744073709551615ull},
                      {"18446744073709551616", std::nullopt},
                      {"-5", std::nullopt},
                      {"Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
                      {"+", std::nullopt},
                      {"1 2", std::nullopt},
                      {"", std::nullopt}};
  for (const auto& row : rows) EXPECT_EQ(parse_retry_after(row.text), row.want) << row.text;
}

}  // namespace
}  // namespace varko::api

#include "varko/api/client.hpp"

namespace varko::api {
namespace {

TEST(ReadResponse, WholeAnswersOnly) {
  std::string ok = "HTTP/1.1 401 Unauthorized\r\nVK-Nonce: n1\r\nContent-Length: 21\r\n\r\n{\"error\":\"use_nonce\"}";
  auto r = read_response(as_bytes(ok));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->header("vk-nonce"), "n1");
  EXPECT_EQ(r->code(), "use_nonce");
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
  EXPECT_EQ(as_text(read_response(as_bytes(chunked))->body), "{}");
  std::string until_eof = "HTTP/1.1 200 OK\r\n\r\n{\"a\":1}";
  EXPECT_EQ(as_text(read_response(as_bytes(until_eof))->body), "{\"a\":1}");
  EXPECT_FALSE(read_response(as_bytes(ok.substr(0, ok.size() - 1))).ok());
  EXPECT_FALSE(read_response(as_bytes(ok + "x")).ok());
  EXPECT_FALSE(read_response(as_bytes(std::string_view("HTTP/1.1 2000 OK\r\n\r\n"))).ok());
}

}  // namespace
}  // namespace varko::api
