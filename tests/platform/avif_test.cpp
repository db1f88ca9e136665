// The AVIF layer: an ISO media file of brand avif that libavif's decoder
// reads back close to the picture (Chromium decodes it in the viewer test),
// and what is no picture refused.
#include "platform/avif.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace quilt {
namespace {

platform::DecodedPicture Gradient() {
  platform::DecodedPicture picture;
  picture.width = 64;
  picture.height = 32;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x)
      picture.pixels.push_back(0xFF000000u | std::uint32_t(x * 4) << 16 |
                               std::uint32_t(y * 8) << 8 | 0x80u);
  return picture;
}

TEST(EncodeAvif, ABrandAvifFileThatDecodesCloseToThePicture) {
  const platform::DecodedPicture picture = Gradient();
  for (const bool full : {false, true}) {
    std::string avif;
    ASSERT_TRUE(platform::EncodeAvif(picture, {.quality = 90, .full_chroma = full}, avif));
    EXPECT_EQ(avif.substr(4, 8), "ftypavif");
    platform::DecodedPicture back;
    ASSERT_TRUE(platform::DecodeAvif(std::as_bytes(std::span(avif)), back));
    ASSERT_EQ(back.width, picture.width);
    ASSERT_EQ(back.height, picture.height);
    // Steps of 4 and 8 levels a pixel at quality 90: the mean error stays
    // under one step.
    long total = 0;
    for (std::size_t i = 0; i < back.pixels.size(); ++i)
      for (int shift : {0, 8, 16})
        total +=
            std::abs(int(back.pixels[i] >> shift & 0xFF) - int(picture.pixels[i] >> shift & 0xFF));
    EXPECT_LT(static_cast<double>(total) / (3.0 * back.pixels.size()), 4.0) << full;
  }
}

TEST(EncodeAvif, RefusesPixelsThatDoNotFillThePicture) {
  platform::DecodedPicture picture = Gradient();
  picture.height = 33;
  std::string avif = "old";
  EXPECT_FALSE(platform::EncodeAvif(picture, {}, avif));
  EXPECT_TRUE(avif.empty());
}

TEST(DecodeAvif, RefusesWhatIsNoPicture) {
  std::string whole;
  ASSERT_TRUE(platform::EncodeAvif(Gradient(), {}, whole));
  for (const std::string& bytes : {std::string("\0\0\0\x20"
                                               "ftypavif junk",
                                               17),
                                   whole.substr(0, whole.size() / 2)}) {
    platform::DecodedPicture picture;
    picture.width = 3;
    EXPECT_FALSE(platform::DecodeAvif(std::as_bytes(std::span(bytes)), picture));
    EXPECT_TRUE(picture.pixels.empty());
    EXPECT_EQ(picture.width, 0);
  }
}

}  // namespace
}  // namespace quilt
