// The JPEG layer: fixture pictures decode to their block colours; damaged,
// empty, oversized and foreign bytes fail cleanly; the encoder refuses
// pixels that do not fill the picture.
#include "platform/jpeg.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/jpeg_fixture.h"
#include "support/scratch.h"

namespace quilt {
namespace {

using testing::AsBytes;
using testing::Near;
using testing::PatternColour;
using testing::PatternTile;

TEST(DecodeJpeg, PatternTileDecodesToItsBlockColours) {
  platform::DecodedPicture picture;
  ASSERT_TRUE(platform::DecodeJpeg(AsBytes(PatternTile(5)), picture));
  ASSERT_EQ(picture.width, 256);
  ASSERT_EQ(picture.height, 256);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      ASSERT_TRUE(
          Near(picture.pixels[static_cast<std::size_t>(y) * 256 + x], PatternColour(5, x, y)))
          << x << "," << y << ": " << std::hex
          << picture.pixels[static_cast<std::size_t>(y) * 256 + x];
}

TEST(DecodeJpeg, StopsAfterTheRowsAsked) {
  platform::DecodedPicture picture;
  ASSERT_TRUE(platform::DecodeJpeg(AsBytes(PatternTile(1)), picture, 20));
  EXPECT_TRUE(Near(picture.pixels[19 * 256 + 7], PatternColour(1, 7, 19)));
  EXPECT_EQ(picture.pixels[40 * 256], 0u);  // below the rows asked: not decoded
}

TEST(DecodeJpeg, TruncatedFileGivesTheRowsThatArrived) {
  // Warnings are ignored: a file cut in its second half still decodes, and
  // its top rows are right.
  const std::string whole = PatternTile(2);
  platform::DecodedPicture picture;
  ASSERT_TRUE(platform::DecodeJpeg(AsBytes(whole.substr(0, whole.size() * 2 / 3)), picture));
  ASSERT_EQ(picture.height, 256);
  for (int x = 0; x < 256; x += 9) EXPECT_TRUE(Near(picture.pixels[x], PatternColour(2, x, 0)));
}

TEST(DecodeJpeg, RefusesWhatIsNotADecodableJpeg) {
  const std::string tile = PatternTile(3);
  // A header claiming 4104 x 8 pixels: larger than the bound of 4096.
  const std::string wide = testing::EncodeJpeg(4104, 8, [](int, int) { return 0x808080u; });
  const std::string png_signature = "\x89PNG\r\n\x1a\n0000000000000000";
  const std::string cases[] = {
      "",                       // no bytes
      "\xFF\xD8",               // the start marker and nothing else
      tile.substr(0, 100),      // cut inside the header segments
      png_signature,            // another format
      std::string(1000, '\0'),  // zeros
      wide,
  };
  for (const std::string& bytes : cases) {
    platform::DecodedPicture picture;
    EXPECT_FALSE(platform::DecodeJpeg(AsBytes(bytes), picture)) << bytes.size() << " bytes";
    EXPECT_EQ(picture.width, 0);
    EXPECT_TRUE(picture.pixels.empty());
  }
  // The bound itself decodes.
  platform::DecodedPicture picture;
  EXPECT_TRUE(platform::DecodeJpeg(
      AsBytes(testing::EncodeJpeg(4096, 8, [](int, int) { return 0x808080u; })), picture));
}

TEST(EncodeJpeg, RefusesPixelsThatDoNotFillThePicture) {
  const std::vector<std::uint8_t> rgb(4 * 2 * 3, 0x80);
  struct Case {
    int width, height;
    std::size_t pixels;  // RGB triplets given
  } cases[] = {{4, 2, 7}, {4, 2, 9}, {0, 2, 0}, {4, -2, 8}};
  for (const Case& c : cases) {
    std::string jpeg = "left over";
    EXPECT_FALSE(platform::EncodeJpeg(std::span(rgb.data(), c.pixels * 3), c.width, c.height, 90,
                                      platform::Chroma::kHalf, jpeg))
        << c.width << " x " << c.height << " from " << c.pixels;
    EXPECT_TRUE(jpeg.empty());
  }
  // Filled exactly, it gives a picture of that extent.
  std::string jpeg;
  ASSERT_TRUE(
      platform::EncodeJpeg(std::span(rgb.data(), 8 * 3), 4, 2, 90, platform::Chroma::kHalf, jpeg));
  platform::DecodedPicture picture;
  ASSERT_TRUE(platform::DecodeJpeg(AsBytes(jpeg), picture));
  EXPECT_EQ(picture.width, 4);
  EXPECT_EQ(picture.height, 2);
}

}  // namespace
}  // namespace quilt
