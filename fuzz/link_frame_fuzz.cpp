// The helper link's frame reader over arbitrary bytes, as the agent and the
// helper read their pipes: every frame read is written back to the same
// bytes, video records decode to what they were written from, and the reader
// never takes more than the frames it returned (a key byte other than 0 or 1
// comes back as 1); the buffered reader of the agent's end gives the same
// frames and the same end.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "varko/link/frame.hpp"

namespace {

class Reader final : public varko::link::ByteReader {
 public:
  Reader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  varko::Result<std::size_t, varko::link::IoError> read(std::span<std::uint8_t> buf) override {
    // Odd chunk sizes, so that headers and payloads arrive split.
    std::size_t k = std::min({buf.size(), n_ - pos_, std::size_t{7} + pos_ % 5});
    std::copy_n(d_ + pos_, k, buf.begin());
    pos_ += k;
    return k;
  }
  std::size_t pos_ = 0;

 private:
  const std::uint8_t* d_;
  std::size_t n_;
};

class Writer final : public varko::link::ByteWriter {
 public:
  varko::Result<void, varko::link::IoError> write(std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  std::vector<std::uint8_t> bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varko::link;
  Reader in(data, size);
  Reader buffered_in(data, size);
  FrameReader buffered(buffered_in, 16);
  Writer again;
  for (;;) {
    auto got = read_msg(in);
    auto other = buffered.next();
    // What read_msg and then decode_video make of the frame.
    std::optional<VideoFrame> video;
    if (got && std::holds_alternative<Frame>(*got) && std::get<Frame>(*got).kind == kVideo) {
      auto v = decode_video(std::get<Frame>(*got).payload);
      if (!v) {
        if (other || other.error() != v.error()) std::abort();
      } else {
        video = std::move(*v);
      }
    } else if (got.ok() != other.ok() || (!got && got.error() != other.error())) {
      std::abort();
    }
    if (got && other) {
      if (std::holds_alternative<LinkEnd>(*got) != std::holds_alternative<LinkEnd>(*other)) std::abort();
      if (const auto* f = std::get_if<Frame>(&*got); f != nullptr && !video) {
        const auto* g = std::get_if<Frame>(&*other);
        if (g == nullptr || *g != *f) std::abort();
      }
      if (video) {
        const auto* v = std::get_if<VideoFrame>(&*other);
        if (v == nullptr || v->stream != video->stream || v->frame.pts_us != video->frame.pts_us ||
            v->frame.key != video->frame.key || v->frame.data != video->frame.data) {
          std::abort();
        }
      }
    }
    if (!got || std::holds_alternative<LinkEnd>(*got)) break;
    const auto& f = std::get<Frame>(*got);
    if (f.payload.size() > kMaxPayload) std::abort();
    if (!write_frame(again, f.kind, {}, f.payload)) std::abort();
    if (f.kind == kVideo) {
      auto v = decode_video(f.payload);
      if (v.ok() != (f.payload.size() >= kVideoHead)) std::abort();
      if (v) {
        Writer one;
        if (!write_video(one, v->stream, v->frame)) std::abort();
        auto back = decode_video(std::span(one.bytes).subspan(kHeaderSize));
        if (!back || back->stream != v->stream || back->frame.pts_us != v->frame.pts_us ||
            back->frame.key != v->frame.key || back->frame.data != v->frame.data) {
          std::abort();
        }
      }
    }
  }
  if (again.bytes.size() > in.pos_ || !std::equal(again.bytes.begin(), again.bytes.end(), data)) std::abort();
  return 0;
}
