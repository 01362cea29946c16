// What the app reads from its sidecar: event lines, the control stream's line
// splitter and the video socket's records. No input crashes them, the
// splitters give the same result whatever the reads' sizes, and no line or
// record over its bound is handed on.
#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "varko/app/lineas.hpp"
#include "varko/app/session_event.hpp"
#include "varko/app/video_framer.hpp"

namespace {

std::vector<std::string> lineas(const std::uint8_t* data, std::size_t size, std::size_t trozo, int& largas) {
  std::vector<std::string> out;
  varko::app::SeparadorDeLineas s(
      [&](QByteArrayView l) {
        if (l.size() > 64) std::abort();
        out.emplace_back(l.data(), static_cast<std::size_t>(l.size()));
      },
      [&] { ++largas; }, 64);
  for (std::size_t i = 0; i < size; i += trozo) {
    s.add(QByteArrayView(reinterpret_cast<const char*>(data) + i, static_cast<qsizetype>(std::min(trozo, size - i))));
  }
  return out;
}

std::vector<std::string> registros(const std::uint8_t* data, std::size_t size, std::size_t trozo, bool& roto) {
  varko::app::VideoFramer v(4096);
  std::vector<varko::app::VideoFrame> frames;
  for (std::size_t i = 0; i < size; i += trozo) {
    if (!v.add(reinterpret_cast<const char*>(data) + i, std::min(trozo, size - i), frames)) break;
  }
  roto = v.roto();
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.bytes.largo > 4096) std::abort();
    const auto b = f.bytes.span();
    out.push_back(f.toString().toStdString() + std::string(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)varko::app::deLinea(QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  int largasA = 0;
  int largasB = 0;
  if (lineas(data, size, size == 0 ? 1 : size, largasA) != lineas(data, size, 3, largasB) || largasA != largasB) {
    std::abort();
  }
  bool rotoA = false;
  bool rotoB = false;
  if (registros(data, size, size == 0 ? 1 : size, rotoA) != registros(data, size, 7, rotoB) || rotoA != rotoB) {
    std::abort();
  }
  return 0;
}
