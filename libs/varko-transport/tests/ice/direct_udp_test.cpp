#include "../../src/ice/direct_udp.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace varko::transport::ice {
namespace {

TEST(SegmentRuns, EqualSizesGoTogetherAndAShorterOneEndsTheRun) {
  struct Row {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t max_segments;
    std::size_t max_bytes;
    std::vector<std::size_t> runs;  // datagrams per run
  } rows[] = {
      {"one size", {1400, 1400, 1400}, 64, 60000, {3}},
      {"a shorter last one joins", {1400, 1400, 900}, 64, 60000, {3}},
      {"a shorter one ends the run", {1400, 900, 1400, 1400}, 64, 60000, {2, 2}},
      {"a longer one starts a run", {900, 1400, 1400}, 64, 60000, {1, 2}},
      {"segment limit", {1200, 1200, 1200, 1200, 1200}, 2, 60000, {2, 2, 1}},
      {"byte limit", {1000, 1000, 1000, 1000}, 64, 2500, {2, 2}},
      {"empty", {}, 64, 60000, {}},
  };
  for (const auto& row : rows) {
    std::vector<Bytes> data;
    for (std::size_t s : row.sizes) data.emplace_back(s, 0x5a);
    std::vector<ByteView> views(data.begin(), data.end());
    std::array<SegmentRun, 16> out{};
    const std::size_t n = segment_runs(views, out, row.max_segments, row.max_bytes);
    std::vector<std::size_t> counts;
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out[i].first, next) << row.name;
      next += out[i].count;
      counts.push_back(out[i].count);
    }
    EXPECT_EQ(counts, row.runs) << row.name;
  }
}

TEST(SegmentRuns, StopsWhenTheOutputIsFull) {
  std::vector<Bytes> data;
  for (std::size_t s : {1400, 900, 1400, 900, 1400}) data.emplace_back(s, 1);
  std::vector<ByteView> views(data.begin(), data.end());
  std::array<SegmentRun, 2> out{};
  ASSERT_EQ(segment_runs(views, out, 64, 60000), 2u);
  EXPECT_EQ(out[1].first + out[1].count, 4u) << "the rest is left for the next call";
}

// A UDP socket on 127.0.0.1 with a port of its own; closed with the object.
struct Udp {
  Udp() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    // A datagram that never comes fails the test instead of hanging it.
    const timeval limit{5, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Udp() { ::close(fd); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  int fd = -1;
  sockaddr_storage addr{};
};

TEST(DirectUdp, RunsArriveAsTheDatagramsTheyWere) {
  Udp from, to;
  ASSERT_GE(from.fd, 0);
  ASSERT_GE(to.fd, 0);
  DirectUdp direct(::dup(from.fd), to.addr, sizeof(sockaddr_in));
  // Runs of equal sizes with shorter ends, a longer one after a shorter one,
  // and more datagrams than one system call takes.
  std::vector<Bytes> sent;
  for (int round = 0; round < 8; ++round) {
    for (std::size_t size : {1400, 1400, 1400, 700, 1200, 1200, 1300, 20, 1400, 1}) {
      Bytes d(size);
      for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(sent.size() * 31 + i);
      sent.push_back(std::move(d));
    }
  }
  const std::vector<ByteView> views(sent.begin(), sent.end());
  ASSERT_EQ(direct.send_batch(views), sent.size());
  EXPECT_TRUE(direct.usable());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    Bytes got(2048);
    const ssize_t n = ::recv(to.fd, got.data(), got.size(), 0);
    ASSERT_GE(n, 0) << "datagram " << i;
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, sent[i]) << "datagram " << i;
  }
}

TEST(DirectUdp, ASocketThatRefusesHandsTheBatchBack) {
  // A stream socket takes no datagrams: the caller is told to send another way.
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp, 0);
  Udp to;
  DirectUdp direct(tcp, to.addr, sizeof(sockaddr_in));
  const Bytes d(100, 1);
  const std::array<ByteView, 2> views{ByteView(d), ByteView(d)};
  EXPECT_EQ(direct.send_batch(views), std::nullopt);
  EXPECT_FALSE(direct.usable());
}

}  // namespace
}  // namespace varko::transport::ice
