// A photo-like 256 x 256 tile for the benchmarks, as tile services send
// them: smooth shading, edges and noise, quality 85 with 4:2:0 chroma
// (about 20 to 30 KB). Each (column, row) gives its own tile.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/jpeg.h"

inline std::string PhotoTile(int column, int row) {
  std::vector<std::uint8_t> rgb(256 * 256 * 3);
  std::uint32_t noise = static_cast<std::uint32_t>(column * 7919 + row * 104729 + 1);
  for (int j = 0; j < 256; ++j) {
    const int y = j + row * 256;
    for (int i = 0; i < 256; ++i) {
      const int x = i + column * 256;
      noise = noise * 1664525u + 1013904223u;
      const int n = static_cast<int>(noise >> 27) - 16;
      const double field = std::sin(x * 0.013) * std::cos(y * 0.021) + std::sin((x + y) * 0.004);
      const int edge = ((x / 37 + y / 23) % 5 == 0) ? 40 : 0;
      auto clamp = [](int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
      std::uint8_t* pixel = &rgb[(static_cast<std::size_t>(j) * 256 + i) * 3];
      pixel[0] = clamp(static_cast<int>(90 + 50 * field) + n + edge);
      pixel[1] = clamp(static_cast<int>(110 + 40 * field) + n);
      pixel[2] = clamp(static_cast<int>(70 + 30 * field) + n - edge / 2);
    }
  }
  std::string jpeg;
  if (!quilt::platform::EncodeJpeg(rgb, 256, 256, 85, quilt::platform::Chroma::kHalf, jpeg)) {
    std::fprintf(stderr, "could not encode tile %d, %d\n", column, row);
    std::exit(1);
  }
  return jpeg;
}
