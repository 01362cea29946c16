#include "varko/client/records.hpp"

namespace varko::client {

namespace {
std::uint64_t little(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}
}  // namespace

void RecordReader::feed(std::span<const std::uint8_t> bytes) {
  if (broken_) return;
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::optional<VideoRecord> RecordReader::next() {
  if (broken_) return std::nullopt;
  const std::size_t have = buf_.size() - pos_;
  if (have < 14) return std::nullopt;
  const std::uint8_t* p = buf_.data() + pos_;
  const auto length = static_cast<std::uint32_t>(little(p, 4));
  const std::uint8_t id_len = p[13];
  if (id_len == 0 || id_len > 64 || length > kMaxUnit || p[4] > 1) {
    broken_ = true;
    return std::nullopt;
  }
  const std::size_t total = 14 + std::size_t{id_len} + length;
  if (have < total) return std::nullopt;
  VideoRecord r;
  r.key = p[4] == 1;
  r.pts_us = little(p + 5, 8);
  r.session.assign(reinterpret_cast<const char*>(p + 14), id_len);
  r.unit.assign(p + 14 + id_len, p + total);
  pos_ += total;
  return r;
}

}  // namespace varko::client
