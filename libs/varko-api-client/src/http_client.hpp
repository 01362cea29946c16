// The HTTP/1.1 layer under the API client: Beast over Asio's OpenSSL stream
// with the pinned configuration, https only, no redirects followed, kept-alive
// connections reused, one total deadline per exchange.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http.hpp>

#include "varko/api/error.hpp"
#include "varko/base/result.hpp"
#include "varko/base/wiping.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/tls/pinned.hpp"

namespace varko::api {

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct Target {
  std::string scheme;
  std::string host;
  std::uint16_t port = 443;
};

// Requests carry passwords and tokens in their bodies and headers, answers
// carry tokens: every buffer of theirs is wiped when it is released.
using WipedBody = http::vector_body<std::uint8_t, WipingAllocator<std::uint8_t>>;
using RawRequest = http::request<WipedBody, http::basic_fields<WipingAllocator<char>>>;
using RawResponse = http::response<WipedBody>;

class HttpClient {
 public:
  HttpClient(rt::Executor ex, tls::Pinned tls, rt::ClockHandle clock, rt::Duration deadline, std::size_t max_body);
  ~HttpClient();

  rt::Task<Result<RawResponse, HttpError>> exchange(Target target, RawRequest request);

  // Idle connections kept for reuse right now.
  std::size_t idle() const;

 private:
  struct Connection;
  // The kept connections by "host:port", shared with the waits that drop
  // one the server closes while it is idle.
  struct Pool {
    std::mutex mu;
    std::map<std::string, std::vector<std::shared_ptr<Connection>>> idle;
  };
  rt::Task<Result<RawResponse, HttpError>> attempt(const Target& target, RawRequest& request);
  rt::Task<Result<std::shared_ptr<Connection>, HttpError>> connect(const Target& target);
  std::shared_ptr<Connection> take_idle(const std::string& key);
  void give_back(const std::string& key, std::shared_ptr<Connection> c);
  static void watch_idle(const std::shared_ptr<Pool>& pool, const std::string& key, Connection* conn);

  rt::Executor ex_;
  tls::Pinned tls_;
  rt::ClockHandle clock_;
  rt::Duration deadline_;
  std::size_t max_body_;
  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
};

// The client's view of an answer.
struct Resp;
Resp resp_of(RawResponse&& raw);

// A layer of an HTTP error.
HttpError http_error(std::string message, HttpError cause = nullptr);

}  // namespace varko::api
