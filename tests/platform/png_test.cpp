// The PNG encoder: pixels come back exactly through libpng's reader; pixels
// that do not fill the picture are refused.
#include "platform/png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quilt {
namespace {

// The encoded bytes are read back by libpng rather than by the project's own decoder, so an error
// shared by both sides could not hide.
TEST(EncodePng, PixelsComeBackExactly) {
  constexpr int kWidth = 5, kHeight = 3;
  std::vector<std::uint8_t> rgb(kWidth * kHeight * 3);
  // Values wrap at 256 (i = 7 gives 270, stored as 14), yet all 45 bytes differ, so a swapped
  // channel, row or column shows.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 37 + 11);
  std::string png;
  ASSERT_TRUE(platform::EncodePng(rgb, kWidth, kHeight, png));
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  // Set after the header is read, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which depends on it: 5 x 3 x 3 = 45 bytes.
  image.format = PNG_FORMAT_RGB;
  EXPECT_EQ(image.width, static_cast<png_uint_32>(kWidth));
  EXPECT_EQ(image.height, static_cast<png_uint_32>(kHeight));
  std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr));
  EXPECT_EQ(decoded, rgb);
}

TEST(EncodePng, RefusesPixelsThatDoNotFillThePicture) {
  const std::vector<std::uint8_t> rgb(4 * 2 * 3, 0x80);
  struct Case {
    int width, height;
    std::size_t pixels;  // RGB triplets given
  } cases[] = {{4, 2, 7}, {4, 2, 9}, {0, 2, 0}, {4, -2, 8}};
  for (const Case& c : cases) {
    // Filled beforehand, so that the check for empty below shows that a refusal clears it.
    std::string png = "left over";
    EXPECT_FALSE(platform::EncodePng(std::span(rgb.data(), c.pixels * 3), c.width, c.height, png))
        << c.width << " x " << c.height << " from " << c.pixels;
    EXPECT_TRUE(png.empty());
  }
}

}  // namespace
}  // namespace quilt
