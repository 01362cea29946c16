// A dropped Password leaves nothing behind: the whole allocation, spare
// capacity included, is zero by the time it is handed back. Checked inside
// the array deallocation itself, so no freed memory is ever read.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "varko/base/encoding.hpp"
#include "varko/peer/msg.hpp"

namespace {

const void* g_watch = nullptr;
std::size_t g_watch_len = 0;
int g_seen = 0;
bool g_all_zero = false;

// Scan mode: every array released is checked for a known text.
std::string_view g_scan;
int g_scan_leaked = 0;
int g_scan_zeroed = 0;

void inspect(void* p) {
  if (p == nullptr) return;
  if (!g_scan.empty() && malloc_usable_size(p) >= g_scan.size()) {
    const auto* b = static_cast<const unsigned char*>(p);
    if (std::memcmp(b, g_scan.data(), g_scan.size()) == 0) ++g_scan_leaked;
    bool zero = true;
    for (std::size_t i = 0; i < g_scan.size(); ++i) zero = zero && b[i] == 0;
    if (zero) ++g_scan_zeroed;
  }
  if (p != g_watch) return;
  const auto* b = static_cast<const unsigned char*>(p);
  g_all_zero = true;
  for (std::size_t i = 0; i < g_watch_len; ++i) g_all_zero = g_all_zero && b[i] == 0;
  ++g_seen;
  g_watch = nullptr;
}

}  // namespace

// Array allocations of this test program go through malloc so that the
// matching deallocation can look at them first.
void* operator new[](std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  inspect(p);
  std::free(p);
}

namespace varko::peer {
namespace {

TEST(PasswordWipe, EveryDropLeavesZeros) {
  const struct {
    const char* name;
    bool copy;
  } cases[] = {{"original", false}, {"copy", true}};
  for (const auto& c : cases) {
    // Five bytes of text in an eight-byte allocation: three spare bytes.
    SecretBytes b(std::string_view("abcd"));
    b.append(varko::as_bytes(std::string_view("e")));
    std::optional<Password> p(Password(std::move(b)));
    std::optional<Password> copy;
    if (c.copy) copy.emplace(*p);
    const Password& dropped = c.copy ? *copy : *p;
    ASSERT_EQ(dropped.view(), "abcde");
    g_watch = dropped.bytes().data();
    g_watch_len = c.copy ? 5 : 8;
    g_seen = 0;
    if (c.copy) {
      copy.reset();
    } else {
      p.reset();
    }
    EXPECT_EQ(g_seen, 1) << c.name;
    EXPECT_TRUE(g_all_zero) << c.name;
  }
}

TEST(PasswordWipe, FailedDecodeLeavesZeros) {
  // An auth whose password decodes but whose message then fails (a trailing
  // byte): the password is dropped on the error path, and no released
  // buffer still holds its text.
  constexpr std::string_view kSecret = "clave-secreta";
  Bytes wire = encode(ControlMsg{Auth{Password(kSecret)}});
  wire.push_back(0x00);
  g_scan_leaked = g_scan_zeroed = 0;
  g_scan = kSecret;
  auto r = decode<ControlMsg>(wire);
  g_scan = {};
  ASSERT_FALSE(r);
  EXPECT_EQ(g_scan_leaked, 0);
  EXPECT_GE(g_scan_zeroed, 1);
}

}  // namespace
}  // namespace varko::peer
