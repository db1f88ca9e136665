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

TEST(EncodePng, PixelsComeBackExactly) {
  constexpr int kWidth = 5, kHeight = 3;
  std::vector<std::uint8_t> rgb(kWidth * kHeight * 3);
  // The step 37 is odd, so the 45 samples stay distinct after wrapping to a byte (sample 7 is 270,
  // stored as 14); a swapped channel, pixel or row therefore fails the comparison.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 37 + 11);
  std::string png;
  ASSERT_TRUE(platform::EncodePng(rgb, kWidth, kHeight, png));
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // libpng's simplified reader needs a zeroed struct with its version set before the first call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  // Set after the header is read, because that call fills in the file's own format; PNG_IMAGE_SIZE
  // below depends on it, here 5 * 3 * 3 = 45 bytes.
  image.format = PNG_FORMAT_RGB;
  EXPECT_EQ(image.width, static_cast<png_uint_32>(kWidth));
  EXPECT_EQ(image.height, static_cast<png_uint_32>(kHeight));
  std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without padding, the layout the encoder was given.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr));
  EXPECT_EQ(decoded, rgb);
}

// RGB and RGBA rows, each deflated either way, read back exactly; the
// header's colour type (byte 25) is 2 for RGB and 6 for RGBA.
TEST(EncodePng, AlphaAndRunLengthComeBackExactly) {
  constexpr int kWidth = 7, kHeight = 4;
  struct Case {
    bool alpha;
    platform::Deflate deflate;
  } cases[] = {{false, platform::Deflate::kRunLength},
               {true, platform::Deflate::kDefault},
               {true, platform::Deflate::kRunLength}};
  for (const Case& c : cases) {
    const int channels = c.alpha ? 4 : 3;
    std::vector<std::uint8_t> pixels(kWidth * kHeight * channels);
    // In RGBA rows every fourth sample is alpha, so it varies too (the first is 3 * 53 + 7 = 166);
    // an encoder that dropped or premultiplied it would be caught.
    for (std::size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = static_cast<std::uint8_t>(i * 53 + 7);
    std::string png;
    ASSERT_TRUE(c.alpha ? platform::EncodePngWithAlpha(pixels, kWidth, kHeight, png, c.deflate)
                        : platform::EncodePng(pixels, kWidth, kHeight, png, c.deflate));
    ASSERT_GT(png.size(), 25u);
    // Signature 8, chunk length 4, chunk type 4, width 4, height 4 and bit depth 1 put the colour
    // type at offset 25.
    EXPECT_EQ(png[25], c.alpha ? 6 : 2);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    image.format = c.alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr));
    EXPECT_EQ(decoded, pixels) << c.alpha << " " << static_cast<int>(c.deflate);
  }
  // RGBA rows must fill the picture too.
  std::string png = "left over";
  // These 24 bytes would fill 4 x 2 as RGB, but RGBA needs 32.
  EXPECT_FALSE(platform::EncodePngWithAlpha(std::vector<std::uint8_t>(4 * 2 * 3), 4, 2, png));
  EXPECT_TRUE(png.empty());
}

TEST(EncodePng, RefusesPixelsThatDoNotFillThePicture) {
  const std::vector<std::uint8_t> rgb(4 * 2 * 3, 0x80);
  struct Case {
    int width, height;
    std::size_t pixels;  // RGB triplets given
  } cases[] = {{4, 2, 7}, {4, 2, 9}, {0, 2, 0}, {4, -2, 8}};
  // Matching the count is not enough: 0 x 2 with no pixels is refused, and so is a negative
  // height.
  for (const Case& c : cases) {
    // Starts non-empty, so the check below proves that a refusal clears the output.
    std::string png = "left over";
    EXPECT_FALSE(platform::EncodePng(std::span(rgb.data(), c.pixels * 3), c.width, c.height, png))
        << c.width << " x " << c.height << " from " << c.pixels;
    EXPECT_TRUE(png.empty());
  }
}

}  // namespace
}  // namespace quilt
