#include "varko/core/annexb.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

namespace varko::core {

std::vector<EncodedFrame> split_annexb(std::span<const std::uint8_t> bytes) {
  struct Mark {
    std::size_t unit;     // where the unit starts, its start code included
    std::size_t payload;  // the NAL header byte
  };
  const std::size_t len = bytes.size();
  std::vector<Mark> marks;
  for (std::size_t p = 0; p + 3 <= len;) {
    if (bytes[p] == 0 && bytes[p + 1] == 0 && bytes[p + 2] == 1) {
      const std::size_t unit = (p > 0 && bytes[p - 1] == 0) ? p - 1 : p;
      marks.push_back({unit, p + 3});
      p += 3;
    } else {
      ++p;
    }
  }
  std::vector<EncodedFrame> out;
  std::vector<std::uint8_t> collecting;
  for (std::size_t j = 0; j < marks.size(); ++j) {
    const Mark& m = marks[j];
    if (m.payload >= len) continue;
    const std::size_t end = j + 1 < marks.size() ? marks[j + 1].unit : len;
    collecting.insert(collecting.end(), bytes.begin() + static_cast<std::ptrdiff_t>(m.unit),
                      bytes.begin() + static_cast<std::ptrdiff_t>(end));
    const std::uint8_t type = bytes[m.payload] & 0x1f;
    if (type == 1 || type == 5) {
      out.push_back(EncodedFrame{std::move(collecting), 0, type == 5});
      collecting = {};
    }
  }
  return out;
}

AnnexBFile::AnnexBFile(std::vector<EncodedFrame> frames, std::chrono::microseconds interval)
    : pending_(frames.begin(), frames.end()), frames_(std::move(frames)), interval_(interval) {}

Result<AnnexBFile, VideoError> AnnexBFile::open(const std::filesystem::path& path, std::uint32_t fps) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(VideoError::io(std::strerror(errno)));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return err(VideoError::io(std::strerror(errno)));
  auto frames = split_annexb(bytes);
  if (frames.empty()) return err(VideoError::source("el archivo no tiene slices H.264"));
  const std::chrono::microseconds interval(1'000'000 / std::max<std::uint32_t>(fps, 1));
  return AnnexBFile(std::move(frames), interval);
}

NextFrame AnnexBFile::next_frame() {
  if (pending_.empty()) pending_.assign(frames_.begin(), frames_.end());
  if (pending_.empty()) return EndOfStream{};
  EncodedFrame f = std::move(pending_.front());
  pending_.pop_front();
  f.pts_us = count_ * static_cast<std::uint64_t>(interval_.count());
  ++count_;
  return f;
}

}  // namespace varko::core
