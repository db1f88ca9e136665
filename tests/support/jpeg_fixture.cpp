#include "support/jpeg_fixture.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/jpeg.h"

namespace quilt::testing {

std::string EncodeJpeg(int width, int height, const BlockColour& colour) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                                3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t c = colour(x / 8, y / 8);
      std::uint8_t* out = &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                static_cast<std::size_t>(x)) *
                               3];
      out[0] = static_cast<std::uint8_t>(c >> 16);
      out[1] = static_cast<std::uint8_t>(c >> 8);
      out[2] = static_cast<std::uint8_t>(c);
    }
  }
  std::string jpeg;
  if (!platform::EncodeJpeg(rgb, width, height, 100, platform::Chroma::kFull, jpeg)) {
    throw std::runtime_error("a fixture picture failed to encode");
  }
  return jpeg;
}

std::string FlatTile(std::uint32_t rgb) {
  return EncodeJpeg(256, 256, [rgb](int, int) { return rgb; });
}

namespace {
// Channels from the block's place and the seed, kept within 16..239 so that
// conversion rounding never clips.
std::uint32_t PatternRgb(int seed, int block_x, int block_y) {
  const std::uint32_t r = 16 + static_cast<std::uint32_t>(block_x * 7 + seed * 31) % 224;
  const std::uint32_t g = 16 + static_cast<std::uint32_t>(block_y * 7 + seed * 53) % 224;
  const std::uint32_t b =
      16 + static_cast<std::uint32_t>((block_x + block_y) * 5 + seed * 97) % 224;
  return (r << 16) | (g << 8) | b;
}
}  // namespace

std::string PatternTile(int seed) {
  return EncodeJpeg(256, 256, [seed](int bx, int by) { return PatternRgb(seed, bx, by); });
}

std::uint32_t PatternColour(int seed, int x, int y) {
  return 0xFF000000u | PatternRgb(seed, x / 8, y / 8);
}

bool Near(std::uint32_t actual, std::uint32_t expected, int tolerance) {
  for (int shift = 0; shift < 32; shift += 8) {
    const int a = static_cast<int>((actual >> shift) & 0xFF);
    const int e = static_cast<int>((expected >> shift) & 0xFF);
    if (std::abs(a - e) > tolerance) return false;
  }
  return true;
}

}  // namespace quilt::testing
