// The video server on a real unix socket: records reach the app whole and in
// order, an app that reads too slowly loses whole frames up to a key frame.
#include "varko/sidecar/video.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace varko::sidecar {
namespace {

namespace fsys = std::filesystem;

// Waits (without sleeping) until `pred` holds; false after ten seconds.
template <class P>
bool spin_until(P pred) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Got {
  bool key = false;
  std::uint64_t pts = 0;
  std::string session;
  std::size_t size = 0;
};

bool read_exact(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    auto r = ::recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::optional<Got> read_record(int fd) {
  std::uint8_t h[14];
  if (!read_exact(fd, h, sizeof h)) return std::nullopt;
  Got g;
  std::uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= std::uint32_t{h[i]} << (8 * i);
  g.key = h[4] == 1;
  for (int i = 0; i < 8; ++i) g.pts |= std::uint64_t{h[5 + i]} << (8 * i);
  g.session.resize(h[13]);
  std::vector<char> unit(len);
  if (!read_exact(fd, g.session.data(), g.session.size()) || !read_exact(fd, unit.data(), unit.size())) {
    return std::nullopt;
  }
  g.size = len;
  return g;
}

class VideoPlane : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsys::temp_directory_path() /
           ("varko-video-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
  }
  void TearDown() override { fsys::remove_all(dir_); }

  // Starts the server with a queue of `capacity`; the sink sends into it.
  void start(std::size_t capacity) {
    auto l = Escucha::bind(rt_.executor(), dir_ / "video.sock");
    ASSERT_TRUE(l.ok());
    auto [tx, rx] = video_queue(capacity);
    sink_.emplace("app-1", std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<stats::Counters>(),
                  std::move(tx));
    server_ = asio::co_spawn(asio::make_strand(rt_.executor()), servir_video(std::move(*l), std::move(rx), stats_), asio::use_future);
  }
  // Ends the server by closing the queue (the sink holds the only sender).
  void stop() {
    sink_.reset();
    ASSERT_EQ(server_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    server_.get();
  }

  int connect_app() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, (dir_ / "video.sock").c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
  }

  void frame(std::uint64_t pts, bool key, std::size_t size = 100) {
    sink_->on_frame(0, pts, pts, key, std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(pts)));
  }

  rt::Runtime rt_{2, 1};
  fsys::path dir_;
  std::shared_ptr<VideoServerStats> stats_ = std::make_shared<VideoServerStats>();
  std::optional<SessionSink> sink_;
  std::future<void> server_;
};

TEST_F(VideoPlane, RecordsGoToTheAppOfTheMoment) {
  start(kVideoQueueRecords);
  for (std::uint64_t pts = 0; pts < 3; ++pts) frame(pts, pts == 0);
  ASSERT_TRUE(spin_until([&] { return stats_->taken == 3; }));  // discarded: nobody connected
  EXPECT_EQ(stats_->written, 0u);

  int first = connect_app();
  ASSERT_TRUE(spin_until([&] { return stats_->connections == 1; }));
  frame(3, true, 1000);
  auto got = read_record(first);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pts, 3u);
  EXPECT_TRUE(got->key);
  EXPECT_EQ(got->session, "app-1");
  EXPECT_EQ(got->size, 1000u);

  // A second connection replaces the first, which is closed; it starts at
  // the session's next key frame.
  int second = connect_app();
  ASSERT_TRUE(spin_until([&] { return stats_->connections == 2; }));
  char c;
  EXPECT_EQ(::recv(first, &c, 1, 0), 0);
  frame(4, false);
  frame(5, true);
  frame(6, false);
  got = read_record(second);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pts, 5u);
  EXPECT_TRUE(got->key);
  got = read_record(second);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pts, 6u);

  stop();
  EXPECT_EQ(::recv(second, &c, 1, 0), 0);  // the server's end closes the app's connection
  ::close(first);
  ::close(second);
}

TEST_F(VideoPlane, SlowAppLosesWholeFramesUpToAKeyFrame) {
  constexpr std::size_t kCapacity = 8;
  start(kCapacity);
  int app = connect_app();
  ASSERT_TRUE(spin_until([&] { return stats_->connections == 1; }));

  // The app reads nothing: the socket and then the queue fill up.
  std::vector<std::uint64_t> accepted;
  std::uint64_t pts = 0;
  for (; pts < 100000 && sink_->dropped() == 0; ++pts) {
    const auto before = sink_->queued();
    frame(pts, pts % 50 == 0, 64 * 1024);
    if (sink_->queued() > before) accepted.push_back(pts);
    // Never more than the bound waits, besides the one record the server holds.
    ASSERT_LE(sink_->queued() - stats_->taken, kCapacity + 1);
  }
  ASSERT_GT(sink_->dropped(), 0u);
  ASSERT_LT(pts, 100000u);

  // Until a key frame, every frame is dropped, also once there is room.
  std::vector<Got> received;
  std::thread reader([&] {
    while (auto g = read_record(app)) received.push_back(*g);
  });
  ASSERT_TRUE(spin_until([&] { return stats_->taken == sink_->queued(); }));
  const auto dropped = sink_->dropped();
  frame(pts++, false);
  frame(pts++, false);
  EXPECT_EQ(sink_->dropped(), dropped + 2);
  const std::uint64_t key = pts++;
  frame(key, true);
  frame(pts++, false);
  EXPECT_EQ(sink_->dropped(), dropped + 2);
  accepted.push_back(key);
  accepted.push_back(key + 1);

  stop();
  reader.join();
  ::close(app);
  ASSERT_EQ(received.size(), accepted.size());
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].pts, accepted[i]) << i;
  // What follows the last frame before the drop is a key frame.
  const std::size_t resume = accepted.size() - 2;
  EXPECT_TRUE(received[resume].key);
  EXPECT_GT(received[resume].pts, received[resume - 1].pts + 1);
}

// An app that stops reading for a while and then reads again gets what its
// connection's send buffer held, then each session from its newest key frame
// on: nothing that waited in the queue behind a newer key frame.
TEST_F(VideoPlane, StalledAppResumesAtTheNewestKeyFrame) {
  start(kVideoQueueRecords);
  int app = connect_app();
  ASSERT_TRUE(spin_until([&] { return stats_->connections == 1; }));
  constexpr std::size_t kSize = 16 * 1024;
  constexpr std::uint64_t kFrames = 600;
  constexpr std::uint64_t kKeyEvery = 30;
  for (std::uint64_t pts = 0; pts < kFrames; ++pts) frame(pts, pts % kKeyEvery == 0, kSize);
  constexpr std::uint64_t kNewestKey = (kFrames - 1) / kKeyEvery * kKeyEvery;

  std::vector<Got> received;
  while (received.empty() || received.back().pts != kFrames - 1) {
    auto g = read_record(app);
    ASSERT_TRUE(g) << "after " << received.size() << " records";
    received.push_back(*g);
  }
  std::size_t stale = 0;
  for (const Got& g : received) stale += g.pts < kNewestKey ? 1 : 0;
  // The send buffer (twice the size asked for, as Linux keeps it) and the
  // record the server was writing when the buffer filled.
  EXPECT_LE(stale, 2 * static_cast<std::size_t>(kVideoSendBuffer) / kSize + 1) << received.size() << " received";
  ASSERT_GT(received.size(), stale);
  EXPECT_EQ(received[stale].pts, kNewestKey);
  EXPECT_TRUE(received[stale].key);
  for (std::size_t i = stale; i < received.size(); ++i) EXPECT_EQ(received[i].pts, kNewestKey + (i - stale)) << i;
  stop();
  ::close(app);
}

}  // namespace
}  // namespace varko::sidecar
