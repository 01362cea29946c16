// What a file send needs of its connection: a new stream of the file channel,
// as a writable and a readable half. The session's transport gives real
// QUIC streams (stream_opener_of); tests give in-memory pipes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "varko/base/encoding.hpp"
#include "varko/base/result.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/transport/session.hpp"

namespace varko::core {

class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Writes all bytes; waits while the stream's flow control holds them back.
  virtual rt::Task<Result<void, std::string>> write(ByteView data) = 0;
  // Ends the stream after the bytes written.
  virtual rt::Task<Result<void, std::string>> finish() = 0;
  // Ends the stream abruptly with an application code.
  virtual void reset(std::uint64_t code) = 0;
};

class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // Up to out.size() bytes; 0 at the end of the stream.
  virtual rt::Task<Result<std::size_t, std::string>> read(std::span<std::uint8_t> out) = 0;
};

struct OpenedStream {
  std::unique_ptr<StreamWriter> send;
  std::unique_ptr<StreamReader> recv;
};

// Opens one new stream of the file channel.
using StreamOpener = std::function<rt::Task<Result<OpenedStream, std::string>>()>;

// File streams of a transport session (the opener writes the channel label).
StreamOpener stream_opener_of(transport::SessionHandle session);

}  // namespace varko::core
