// H.264 access units to pictures, with libavcodec and libswscale.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "varko/base/result.hpp"
#include "varko/client/png.hpp"

namespace varko::client {

class Decoder {
 public:
  // Fails when the system's libavcodec has no H.264 decoder.
  static Result<Decoder, std::string> make();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  // Decodes one access unit. True when it gave a picture; an error when the
  // decoder refused the unit. The picture stays until the next one.
  Result<bool, std::string> decode(std::span<const std::uint8_t> unit);
  // The last picture as RGB.
  Result<Picture, std::string> picture();
  std::uint64_t pictures() const { return pictures_; }

 private:
  struct State;
  explicit Decoder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
  std::uint64_t pictures_ = 0;
};

}  // namespace varko::client
