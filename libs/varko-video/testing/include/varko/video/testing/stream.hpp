// Test streams: SMPTE colour bars encoded by ffmpeg's x264 at test time,
// split into access units at their delimiters, and the colour check of a
// decoded picture.
#pragma once

#include <QColor>
#include <QImage>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "varko/video/h264_decoder.hpp"

namespace varko::video::testing {

using Unidad = std::vector<std::uint8_t>;

// `frames` pictures of w×h colour bars with a key frame every `gop`, no
// B-frames, one access unit per element (SPS and PPS before each key frame).
inline std::vector<Unidad> barras(int w, int h, int frames, int gop) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("varko-video-" + std::to_string(::getpid()) + "-" + std::to_string(w) + "x" + std::to_string(h));
  std::filesystem::create_directories(dir);
  const auto file = dir / "barras.h264";
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i smptebars=size=" +
                          std::to_string(w) + "x" + std::to_string(h) + ":rate=30 -frames:v " + std::to_string(frames) +
                          " -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g " + std::to_string(gop) +
                          " -keyint_min " + std::to_string(gop) + " -pix_fmt yuv420p -x264-params aud=1 -f h264 '" +
                          file.string() + "'";
  std::vector<Unidad> out;
  if (std::system(cmd.c_str()) != 0) return out;
  std::ifstream in(file, std::ios::binary);
  const Unidad all{std::istreambuf_iterator<char>(in), {}};
  std::filesystem::remove_all(dir);
  // Each access unit starts with a delimiter (NAL type 9); its start code is
  // the four bytes before it.
  std::size_t start = 0;
  for (auto [s, e] : nals(all)) {
    if ((all[s] & 0x1F) != 9 || s < 4) continue;
    if (s - 4 > start) out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(start), all.begin() + static_cast<std::ptrdiff_t>(s - 4));
    start = s - 4;
  }
  if (start < all.size()) out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
  return out;
}

// The seven bars of the upper part, left to right, at 75 %.
inline const QColor kBarras[7] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                  {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};

// The bars seen in `img` inside `area` (image coordinates): each bar's
// centre within 24 of its colour in every channel. Empty when they match,
// else which bar did not.
inline std::string barrasDistintas(const QImage& img, QRect area) {
  for (int i = 0; i < 7; ++i) {
    const int x = area.x() + static_cast<int>((i + 0.5) * area.width() / 7);
    const int y = area.y() + area.height() / 3;
    const QColor got = img.pixelColor(x, y);
    const QColor& want = kBarras[i];
    if (std::abs(got.red() - want.red()) > 24 || std::abs(got.green() - want.green()) > 24 ||
        std::abs(got.blue() - want.blue()) > 24) {
      return "barra " + std::to_string(i) + " en (" + std::to_string(x) + "," + std::to_string(y) + "): " +
             got.name().toStdString() + " en vez de " + want.name().toStdString();
    }
  }
  return {};
}

}  // namespace varko::video::testing
