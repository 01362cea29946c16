// Reading framed peer messages from a stream into a session loop's channel,
// and writing one framed message under a time limit.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "varko/base/result.hpp"
#include "varko/core/error.hpp"
#include "varko/peer/frame.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/queue.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/transport/session.hpp"

namespace varko::core {

// What a reader produces for one message family: a decoded message, bytes
// that do not decode (the decoding error's text), or the end of the stream
// (the peer finished it, or reading failed). Failed and Ended come once, last.
template <class M>
struct ReadMessage {
  M msg;
};
struct ReadFailed {
  std::string text;
};
struct ReadEnded {};
template <class M>
using Read = std::variant<ReadMessage<M>, ReadFailed, ReadEnded>;

inline constexpr std::size_t kReadBuffer = 16384;
inline constexpr std::chrono::seconds kWriteLimit{5};

// The body of a reader task: every complete message already buffered is
// delivered before the stream is read again.
template <class M, class E, class Wrap>
rt::Task<void> read_stream(transport::RecvHalf recv, rt::Sender<E> out, Wrap wrap) {
  std::array<std::uint8_t, kReadBuffer> buf;
  peer::StreamDecoder<M> decoder;
  for (;;) {
    for (;;) {
      auto next = decoder.next_msg();
      if (!next) {
        out.try_send(wrap(Read<M>(ReadFailed{error_text(next.error())})));
        co_return;
      }
      if (!*next) break;
      if (!out.try_send(wrap(Read<M>(ReadMessage<M>{std::move(**next)})))) co_return;
    }
    auto n = co_await recv.read(buf);
    if (!n || *n == 0) {
      out.try_send(wrap(Read<M>(ReadEnded{})));
      co_return;
    }
    decoder.push(ByteView(buf.data(), *n));
  }
}

// Starts a reader task in the session's group; it owns the receiving half and
// its sender of the loop's channel.
template <class M, class E, class Wrap>
void spawn_reader(rt::TaskGroup& tasks, transport::RecvHalf recv, rt::Sender<E> out, Wrap wrap) {
  tasks.spawn(read_stream<M>(std::move(recv), std::move(out), std::move(wrap)));
}

// Writes an already framed message within 5 s.
rt::Task<Result<void, CoreError>> write_frame(transport::SendHalf& send, ByteView frame, rt::Clock& clock);

// Frames one message and writes all of it within 5 s: the wire error when it
// cannot be framed (nothing is written), the transport's write error, or the
// time-out "escritura en un stream".
template <class M>
rt::Task<Result<void, CoreError>> write_msg(transport::SendHalf& send, const M& msg, rt::Clock& clock) {
  auto frame = peer::encode_frame(msg);
  if (!frame) co_return err(CoreError::of_wire(frame.error()));
  auto op = write_frame(send, *frame, clock);
  auto written = co_await std::move(op);
  if constexpr (peer::MessageFamily<M>::kHoldsSecrets) wipe(frame->data(), frame->size());
  co_return written;
}

}  // namespace varko::core
