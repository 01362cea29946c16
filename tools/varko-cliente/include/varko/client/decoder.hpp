// H.264 access units to pictures: the video library's decoder, with its last
// picture kept as RGB for the PNG files.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "varko/base/result.hpp"
#include "varko/client/png.hpp"
#include "varko/video/h264_decoder.hpp"

namespace varko::client {

class Decoder {
 public:
  // Decodes one access unit. True when it gave a picture; an error when the
  // decoder refused the unit. The picture stays until the next one.
  Result<bool, std::string> decode(std::span<const std::uint8_t> unit);
  // The last picture as RGB.
  Result<Picture, std::string> picture();
  std::uint64_t pictures() const { return pictures_; }

 private:
  video::H264Decoder decoder_;
  std::uint64_t pictures_ = 0;
};

}  // namespace varko::client
