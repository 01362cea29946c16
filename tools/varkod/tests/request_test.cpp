// request.json: what a request may hold, and what the agent takes from the
// folder (only a regular file of this user that no one else may write, not
// too large), always leaving nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <atomic>
#include <thread>

#include "varko/agent/control.hpp"
#include "varko/agent/roles.hpp"
#include "varko/rt/task_group.hpp"

namespace varko::agent {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

TEST(Request, Parsing) {
  struct Row {
    const char* text;
    bool valid;
    std::uint64_t id = 0;
    const char* op = "";
  };
  const Row rows[] = {
      {R"({"op":"ask_permissions"})", true, 0, "ask_permissions"},
      {R"({"id":7,"op":"PAIR_START","x":[1,{"y":null}]})", true, 7, "PAIR_START"},
      {R"( {"id":18446744073709551615,"op":"end_session","session":null,"org":"o","password":null} )", true,
       18446744073709551615ull, "end_session"},
      {"", false},
      {"{}", false},
      {"nada", false},
      {R"({"id":7})", false},
      {R"({"op":"a","op":"b"})", false},
      {R"({"id":-1,"op":"a"})", false},
      {R"({"id":1.5,"op":"a"})", false},
      {R"({"id":"7","op":"a"})", false},
      {R"({"id":null,"op":"a"})", false},
      {R"({"op":1})", false},
      {R"({"op":"a","session":3})", false},
      {R"({"op":"a","password":true})", false},
      {R"({"op":"a"} x)", false},
      {R"(["op"])", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    std::string text = r.text;
    auto req = parse_request(text);
    ASSERT_EQ(req.has_value(), r.valid);
    EXPECT_EQ(text.find_first_not_of('\0'), std::string::npos) << "the text is wiped";
    if (!req) continue;
    EXPECT_EQ(req->id, r.id);
    EXPECT_EQ(req->op, r.op);
  }
  std::string with_password = R"({"op":"set_password","password":"ñandú€€€","org":"o1"})";
  auto req = parse_request(with_password);
  ASSERT_TRUE(req.has_value());
  ASSERT_TRUE(req->password.has_value());
  EXPECT_EQ(req->password->view(), "ñandú€€€");
  EXPECT_EQ(req->org, "o1");
}

class Taking : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fsys::path(::testing::TempDir()) / "varko-peticion-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fsys::remove_all(dir_); }
  fsys::path request() { return dir_ / "request.json"; }
  void write(const fsys::path& p, const std::string& text, mode_t mode = 0600) {
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  // Only the files the test itself left.
  std::size_t entries() { return static_cast<std::size_t>(std::distance(fsys::directory_iterator(dir_), {})); }
  fsys::path dir_;
};

TEST_F(Taking, TakesARequestOnceAndLeavesNothing) {
  EXPECT_FALSE(take_request(dir_).has_value());
  write(request(), R"({"id":3,"op":"ask_permissions"})");
  auto taken = take_request(dir_);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->request.id, 3u);
  EXPECT_GT(taken->written_ns, 0);
  EXPECT_EQ(entries(), 0u);
  EXPECT_FALSE(take_request(dir_).has_value());
}

TEST_F(Taking, RefusesWhatItMustNotRead) {
  const std::string good = R"({"id":9,"op":"ask_permissions"})";
  const auto target = dir_ / "ajeno.json";
  struct Row {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Row> rows = {
      {"symbolic link", [&] { fsys::create_symlink(target, request()); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(request().c_str(), 0600), 0); }},
      {"folder", [&] { fsys::create_directory(request()); }},
      {"1 MiB", [&] { write(request(), R"({"id":9,"op":"ask_permissions","x":")" + std::string(1 << 20, 'a') + "\"}"); }},
      {"group-writable", [&] { write(request(), good, 0620); }},
      {"writable by others", [&] { write(request(), good, 0602); }},
      {"hard link", [&] {
         fsys::create_hard_link(target, request());
       }},
      {"empty", [&] { write(request(), ""); }},
      {"garbage", [&] { write(request(), "\x01\x02{"); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    write(target, good);
    r.make();
    EXPECT_FALSE(take_request(dir_).has_value());
    std::error_code ec;
    if (fsys::is_directory(request(), ec)) {
      fsys::remove(request());  // a folder is no request: left alone
    } else {
      EXPECT_FALSE(fsys::exists(fsys::symlink_status(request()))) << "the claimed entry is gone";
    }
    // The file a link pointed to is untouched.
    std::ifstream in(target);
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, good);
    fsys::remove(target);
    EXPECT_EQ(entries(), 0u);
  }
}

}  // namespace
}  // namespace varko::agent

namespace varko::agent {
namespace {

// While the agent waits for a usable configuration nobody carries requests
// out: one that arrives (perhaps with a password) is taken at once, and
// answered as not carried out.
TEST_F(Taking, TheBadConfigurationHoldAnswersRequestsAsNotCarriedOut) {
  const auto status = dir_ / "status.json";
  write(request(), R"({"id":9,"op":"set_password","password":"clave-secreta"})");
  auto clock = std::make_shared<rt::FakeClock>();
  rt::Runtime runtime(1);
  Stop stop;
  std::atomic<int> result{-1};
  rt::TaskGroup group(runtime.executor());
  group.spawn([](fsys::path c, fsys::path s, Stop& st, rt::Clock& clk, std::atomic<int>& r) -> rt::Task<void> {
    r = co_await hold_bad_config(c, stamp(c), "motivo", s, st, clk, 5s) ? 1 : 0;
  }(dir_ / "config.json", status, stop, *clock, result));
  while (clock->sleepers() == 0) std::this_thread::yield();
  auto held = read_status(dir_);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->request_id, 9u);
  EXPECT_EQ(held->request_error, "internal");
  EXPECT_FALSE(fsys::exists(request()));

  // One arriving later is taken at the next look.
  write(request(), R"({"id":11,"op":"ask_permissions"})");
  clock->advance(5s);
  while (fsys::exists(request())) std::this_thread::yield();
  while (clock->sleepers() == 0) std::this_thread::yield();
  held = read_status(dir_);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->request_id, 11u);
  EXPECT_EQ(held->device, "bad_config");
  EXPECT_EQ(result, -1);
  stop.request();
  while (result == -1) std::this_thread::yield();
  EXPECT_EQ(result, 0);
  std::string everything;
  for (const auto& e : fsys::directory_iterator(dir_)) {
    std::ifstream in(e.path());
    everything.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(everything.find("clave-secreta"), std::string::npos);
}

}  // namespace
}  // namespace varko::agent
