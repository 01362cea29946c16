// A dropped Password leaves nothing behind: the whole allocation, spare
// capacity included, is zero by the time it is handed back, and neither the
// stream framing nor the decoding of a control message gives back a buffer
// that still holds the password. Checked inside every C++ deallocation
// (plain, sized, aligned, array; see free_scan.hpp), so no freed memory is
// ever read.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "varko/base/encoding.hpp"
#include "varko/peer/frame.hpp"
#include "varko/peer/msg.hpp"

#include "free_scan.hpp"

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
  g_scan = std::string_view();
  ASSERT_FALSE(r);
  EXPECT_EQ(g_scan_leaked, 0);
  EXPECT_GE(g_scan_zeroed, 1);
}

// The stream framing of a control message, both ways, on a thread of its own
// so that its per-thread buffers start empty and grow while they hold the
// password. The frame a caller writes is the caller's to wipe.
TEST(PasswordWipe, FramingLeavesNoCopy) {
  constexpr std::string_view kSecret = "una-clave-bastante-larga-para-crecer";
  const struct {
    const char* name;
    std::size_t piece;  // bytes pushed into the decoder at a time
  } cases[] = {{"one byte at a time", 1}, {"seven bytes at a time", 7}, {"whole frame", 4096}};
  for (const auto& c : cases) {
    g_scan_leaked = 0;
    bool decoded = false;
    std::thread([&] {
      g_scan = kSecret;
      auto frame = encode_frame(ControlMsg{Auth{Password(kSecret)}});
      ASSERT_TRUE(frame.ok());
      {
        StreamDecoder<ControlMsg> decoder;
        for (std::size_t at = 0; at < frame->size(); at += c.piece) {
          decoder.push(ByteView(*frame).subspan(at, std::min(c.piece, frame->size() - at)));
        }
        auto msg = decoder.next_msg();
        decoded = msg.ok() && msg->has_value();
      }
      wipe(frame->data(), frame->size());
      frame = err(WireError::empty());
      g_scan = std::string_view();
    }).join();
    EXPECT_TRUE(decoded) << c.name;
    EXPECT_EQ(g_scan_leaked, 0) << c.name;
  }
}

// A decoder that fails holding half of an auth frame, and one dropped with a
// partial frame, wipe what they held.
TEST(PasswordWipe, DecoderDroppedOrFailedLeavesNoCopy) {
  constexpr std::string_view kSecret = "otra-clave-bastante-larga-del-par";
  Bytes frame = *encode_frame(ControlMsg{Auth{Password(kSecret)}});
  Bytes broken = frame;  // one byte after the message inside its frame
  broken[3] = static_cast<std::uint8_t>(broken[3] + 1);
  broken.push_back(0x00);
  const struct {
    const char* name;
    const Bytes* bytes;
    std::size_t keep;
  } cases[] = {{"dropped mid-frame", &frame, frame.size() - 1}, {"failed frame", &broken, broken.size()}};
  for (const auto& c : cases) {
    g_scan_leaked = 0;
    g_scan = kSecret;
    {
      StreamDecoder<ControlMsg> decoder;
      for (std::size_t at = 0; at < c.keep; ++at) decoder.push(ByteView(*c.bytes).subspan(at, 1));
      (void)decoder.next_msg();
    }
    g_scan = std::string_view();
    EXPECT_EQ(g_scan_leaked, 0) << c.name;
  }
  wipe(frame.data(), frame.size());
  wipe(broken.data(), broken.size());
}

}  // namespace
}  // namespace varko::peer
