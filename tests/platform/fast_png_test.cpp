// The fast PNG encoder: every picture of the table reads back exactly
// through libpng's reader (an independent inflater and unfilterer), as RGB
// or RGBA as asked; extents out of range are refused. The same cases run
// against the portable loops too (platform_fast_png_portable_test).
#include "platform/fast_png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace quilt {
namespace {

struct Picture {
  const char* name;
  int width, height;
  std::function<std::uint32_t(int x, int y)> pixel;
};

std::uint32_t Noise(int x, int y) {
  // A hash of the place: no filter predicts it and no byte repeats in runs.
  std::uint32_t h =
      static_cast<std::uint32_t>(x) * 0x9E3779B1u ^ static_cast<std::uint32_t>(y) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

const std::vector<Picture>& Pictures() {
  static const std::vector<Picture> pictures = {
      {"one pixel", 1, 1, [](int, int) { return 0x80123456u; }},
      {"flat", 300, 200, [](int, int) { return 0xFF2080C0u; }},
      {"transparent", 64, 64, [](int, int) { return 0x00000000u; }},
      {"horizontal gradient", 257, 9,
       [](int x, int) { return 0xFF000000u | static_cast<std::uint32_t>(x % 256) * 0x010101u; }},
      {"vertical gradient", 33, 300,
       [](int, int y) { return 0xFF000000u | static_cast<std::uint32_t>(y & 255) << 8; }},
      {"diagonal with alpha", 131, 77,
       [](int x, int y) {
         return static_cast<std::uint32_t>((x + y) & 255) << 24 |
                static_cast<std::uint32_t>(x) << 16 | static_cast<std::uint32_t>(y) << 8 |
                static_cast<std::uint32_t>(x ^ y);
       }},
      // Noise over several blocks (about 128 KB of filtered bytes each):
      // stored blocks, since no code shortens it.
      {"noise", 513, 301, Noise},
      // Equal rows of noise: Up leaves zeros, long runs across each row.
      {"equal rows", 211, 90, [](int x, int) { return Noise(x, 0); }},
      // Bars of 5 equal pixels, one wide odd row: short runs and literals.
      {"bars", 4099, 3, [](int x, int y) { return Noise(x / 5, y) | 0xFF000000u; }},
      {"one column", 1, 700, [](int, int y) { return Noise(0, y / 3); }},
  };
  return pictures;
}

// libpng's reading of `png`, as packed RGB or RGBA bytes; empty when it fails.
std::vector<std::uint8_t> Read(const std::string& png, bool alpha, int& width, int& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  return decoded;
}

std::vector<std::uint32_t> PixelsOf(const Picture& p) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(p.width) * p.height);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      pixels[static_cast<std::size_t>(y) * p.width + x] = p.pixel(x, y);
  return pixels;
}

bool Encode(const Picture& p, const std::vector<std::uint32_t>& pixels, bool alpha,
            std::string& png) {
  return platform::EncodePngFast(
      p.width, p.height,
      [&](int y) { return pixels.data() + static_cast<std::size_t>(y) * p.width; }, alpha, png);
}

TEST(EncodePngFast, EveryPictureReadsBackExactly) {
  for (const Picture& p : Pictures())
    for (bool alpha : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (alpha ? ", RGBA" : ", RGB"));
      const std::vector<std::uint32_t> pixels = PixelsOf(p);
      std::string png;
      ASSERT_TRUE(Encode(p, pixels, alpha, png));
      ASSERT_GT(png.size(), 25u);
      EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
      EXPECT_EQ(png[25], alpha ? 6 : 2);  // the colour type: RGBA or RGB
      int width = 0, height = 0;
      const std::vector<std::uint8_t> decoded = Read(png, alpha, width, height);
      ASSERT_FALSE(decoded.empty());
      EXPECT_EQ(width, p.width);
      EXPECT_EQ(height, p.height);
      // The bytes expected: R, G, B (and A) of each pixel, as the file keeps them.
      std::vector<std::uint8_t> expected;
      for (std::uint32_t v : pixels) {
        expected.push_back(static_cast<std::uint8_t>(v >> 16));
        expected.push_back(static_cast<std::uint8_t>(v >> 8));
        expected.push_back(static_cast<std::uint8_t>(v));
        if (alpha) expected.push_back(static_cast<std::uint8_t>(v >> 24));
      }
      EXPECT_EQ(decoded, expected);
    }
}

// Runs and a Huffman code make a flat picture a few bytes a row at most
// (its 300 x 200 RGB pixels are 180 000 bytes), and noise no more than
// stored (deflate's stored blocks add 5 bytes every 65 535).
TEST(EncodePngFast, FlatPicturesShrinkAndNoiseDoesNotGrow) {
  for (const Picture& p : Pictures()) {
    const std::vector<std::uint32_t> pixels = PixelsOf(p);
    std::string png;
    ASSERT_TRUE(Encode(p, pixels, false, png));
    const std::size_t raw = static_cast<std::size_t>(p.width * 3 + 1) * p.height;
    if (std::string(p.name) == "flat") {
      EXPECT_LT(png.size(), 2000u);
    }
    // Signature, IHDR, IDAT's frame, zlib's, IEND: 8 + 25 + 12 + 6 + 12.
    EXPECT_LE(png.size(), 63 + raw + 5 * (raw / 65535 + 1) * 2) << p.name;
  }
}

TEST(EncodePngFast, ExtentsOutOfRangeAreRefused) {
  const std::vector<std::uint32_t> row(4, 0);
  const auto rows = [&](int) { return row.data(); };
  const int cases[][2] = {{0, 1},
                          {1, 0},
                          {-1, 4},
                          {platform::kMaxFastPngSide + 1, 1},
                          {1, platform::kMaxFastPngSide + 1}};
  for (const auto& c : cases) {
    std::string png = "old";
    EXPECT_FALSE(platform::EncodePngFast(c[0], c[1], rows, false, png)) << c[0] << " x " << c[1];
    EXPECT_TRUE(png.empty());
  }
}

}  // namespace
}  // namespace quilt
