// The device component's Io error from a file error of the base library.
#pragma once

#include "varko/base/files.hpp"
#include "varko/device/device_key.hpp"

namespace varko::device {

inline Error io_error(const fs::FileError& e) {
  Error out = Error::of(Error::Kind::Io);
  out.detail = fs::text(e);
  out.not_found = e.not_found();
  return out;
}

}  // namespace varko::device
