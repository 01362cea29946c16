#include "quic_buffers.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "varko/base/secret.hpp"

namespace varko::transport::quic {

namespace {

void wipe_chunk(Bytes& chunk) { wipe(chunk.data(), chunk.size()); }

}  // namespace

std::uint64_t stream_send_limit(std::uint64_t cwnd, std::uint64_t max_stream_window) {
  const std::uint64_t upper = std::max(kMinStreamSendLimit, max_stream_window);
  const std::uint64_t wanted = cwnd > upper / 2 ? upper : 2 * cwnd;
  return std::clamp(wanted, kMinStreamSendLimit, upper);
}

SendBuffer::~SendBuffer() {
  for (auto& chunk : chunks_) wipe_chunk(chunk);
  for (auto& chunk : spare_) wipe_chunk(chunk);
}

Bytes SendBuffer::chunk_of(ByteView data) {
  const std::size_t n = data.size();
  // A spare chunk fits when it has the room and wastes at most half of it.
  for (std::size_t i = spare_.size(); i-- > 0;) {
    const std::size_t room = spare_[i].capacity();
    if (room >= n && room / 2 <= n) {
      Bytes chunk = std::move(spare_[i]);
      spare_[i] = std::move(spare_.back());
      spare_.pop_back();
      spare_bytes_ -= room;
      // The new bytes overwrite the old ones; what they do not cover goes now.
      if (chunk.size() > n) wipe(chunk.data() + n, chunk.size() - n);
      chunk.assign(data.begin(), data.end());
      return chunk;
    }
  }
  return Bytes(data.begin(), data.end());
}

void SendBuffer::release(Bytes chunk) {
  // A spare keeps its old bytes until the next append overwrites them or
  // it is freed: one wipe per chunk at most, not one per use.
  if (spare_bytes_ + chunk.capacity() > kSpareSendBytes) {
    wipe_chunk(chunk);
    return;
  }
  spare_bytes_ += chunk.capacity();
  spare_.push_back(std::move(chunk));
}

std::size_t SendBuffer::append(ByteView data, std::uint64_t limit) {
  const std::uint64_t held = unacknowledged();
  if (held >= limit || data.empty()) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), limit - held));
  chunks_.push_back(chunk_of(data.first(n)));
  queued_ += n;
  return n;
}

std::size_t SendBuffer::unsent(std::span<ByteView> out) const {
  std::size_t count = 0;
  std::uint64_t offset = acked_;
  for (const auto& chunk : chunks_) {
    if (count == out.size()) break;
    const std::uint64_t end = offset + chunk.size();
    if (end > sent_) {
      const std::size_t skip = sent_ > offset ? static_cast<std::size_t>(sent_ - offset) : 0;
      out[count++] = ByteView(chunk).subspan(skip);
    }
    offset = end;
  }
  return count;
}

void SendBuffer::acknowledge_to(std::uint64_t end) {
  while (!chunks_.empty() && acked_ + chunks_.front().size() <= end) {
    acked_ += chunks_.front().size();
    release(std::move(chunks_.front()));
    chunks_.pop_front();
  }
  // Idle: the stream keeps only a little room for its next writes.
  if (chunks_.empty()) {
    while (spare_bytes_ > kIdleSpareBytes) {
      spare_bytes_ -= spare_.back().capacity();
      wipe_chunk(spare_.back());
      spare_.pop_back();
    }
  }
}

void ReceiveBuffer::push(ByteView data) {
  if (data.empty()) return;
  if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < data.size()) {
    Bytes chunk;
    if (data.size() <= kReceiveChunk && !spare_.empty()) {
      chunk = std::move(spare_.back());
      spare_.pop_back();
    } else {
      chunk.reserve(std::max(data.size(), kReceiveChunk));
    }
    chunks_.push_back(std::move(chunk));
  }
  Bytes& back = chunks_.back();
  back.insert(back.end(), data.begin(), data.end());  // within the reserved room: no reallocation
  size_ += data.size();
}

std::size_t ReceiveBuffer::read(std::span<std::uint8_t> out) {
  std::size_t n = 0;
  while (n < out.size() && !chunks_.empty()) {
    Bytes& front = chunks_.front();
    const std::size_t take = std::min(out.size() - n, front.size() - front_offset_);
    std::memcpy(out.data() + n, front.data() + front_offset_, take);
    n += take;
    front_offset_ += take;
    if (front_offset_ == front.size()) {
      release(std::move(front));
      chunks_.pop_front();
      front_offset_ = 0;
    }
  }
  size_ -= n;
  // Idle: the stream keeps only a little room for its next bytes.
  if (size_ == 0 && spare_.size() > kIdleSpareBytes / kReceiveChunk) spare_.resize(kIdleSpareBytes / kReceiveChunk);
  return n;
}

void ReceiveBuffer::release(Bytes chunk) {
  wipe_chunk(chunk);
  chunk.clear();
  // Only standard chunks are kept: a large frame's chunk is freed (wiped).
  if (chunk.capacity() == kReceiveChunk && spare_.size() < kSpareReceiveChunks) spare_.push_back(std::move(chunk));
}

void ReceiveBuffer::clear() {
  for (auto& chunk : chunks_) wipe_chunk(chunk);
  chunks_.clear();
  // Nobody reads any more: the spare chunks (wiped already) go too.
  spare_.clear();
  spare_.shrink_to_fit();
  front_offset_ = 0;
  size_ = 0;
}

void StreamState::sent(std::uint64_t n) {
  send.mark_sent(n);
  if (fin_queued && !send.has_unsent()) fin_sent = true;
}

void StreamState::on_closed(bool with_code, std::uint64_t code) {
  closed = true;
  if (with_code && !fin_received) {
    read_closed = true;
    read_error = code;
  }
  if (!fin_sent || send.has_unsent()) {
    write_closed = true;
    write_error = code;
  }
}

std::chrono::nanoseconds pacing_wait(std::size_t bytes, double pacing_rate, std::uint64_t cwnd,
                                     std::uint64_t smoothed_rtt_ns, bool have_rtt_sample) {
  double rate = pacing_rate;
  if (rate <= 0) {
    const std::uint64_t rtt = have_rtt_sample ? smoothed_rtt_ns : 1'000'000;
    rate = 1.25 * double(cwnd) / double(std::max<std::uint64_t>(rtt, 1));
  }
  if (rate <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(double(bytes) / rate));
}

std::size_t datagram_payload_limit(std::size_t udp_payload, std::size_t dcid_length, std::uint64_t max_frame) {
  const std::size_t overhead = 1 + dcid_length + 4 + 16 + 1 + 2;
  const std::size_t by_path = udp_payload > overhead ? udp_payload - overhead : 0;
  const std::uint64_t by_frame = max_frame > 3 ? max_frame - 3 : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(by_path, by_frame));
}

CloseInfo peer_close(bool application, std::uint64_t code, std::string_view reason) {
  CloseInfo info;
  info.by = CloseInfo::By::Peer;
  info.application = application;
  info.code = code;
  info.text = application ? fmt::format("cerrada por el par con el código {}", code)
                          : fmt::format("cerrada por el par con el error de transporte 0x{:x}", code);
  if (!reason.empty()) info.text += fmt::format(" ({})", reason);
  return info;
}

bool DatagramQueue::push(Bytes datagram) {
  if (datagram.size() > free()) return false;
  bytes_ += datagram.size();
  items_.push_back(std::move(datagram));
  return true;
}

Bytes DatagramQueue::pop() {
  Bytes d = std::move(items_.front());
  items_.pop_front();
  bytes_ -= d.size();
  return d;
}

}  // namespace varko::transport::quic
