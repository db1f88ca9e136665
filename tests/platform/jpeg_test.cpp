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
  // A header claiming 1032 x 8 pixels: larger than the bound of 1024.
  const std::string wide = testing::EncodeJpeg(1032, 8, [](int, int) { return 0x808080u; });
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
      AsBytes(testing::EncodeJpeg(1024, 8, [](int, int) { return 0x808080u; })), picture));
}

// Each scan costs a pass over the picture: a picture may have 16 passes
// over 1024 x 1024 pixels' worth of scans, at most 256. So a 256 x 256 tile
// may have 256 scans, a 1024 x 1024 one 16.
#if !defined(_WIN32)  // the fixtures need libjpeg
TEST(DecodeJpeg, ScansAreBoundedByThePictureSize) {
  const auto colour = [](int bx, int by) { return PatternColour(7, bx * 8, by * 8) & 0xFFFFFFu; };
  const struct {
    int side;
    int passes;  // 0: the usual 10 scans; n: 190 * n scans
    bool decodes;
  } cases[] = {
      {256, 0, true},   {256, 1, true},    // 190 scans, under 256
      {256, 2, false},  {1024, 0, true},   // 380 scans; 10 scans
      {1024, 1, false}, {1032, 0, false},  // 190 scans; too wide
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.side) + " pixels, " + std::to_string(c.passes) + " passes");
    platform::DecodedPicture picture;
    EXPECT_EQ(
        platform::DecodeJpeg(
            AsBytes(testing::EncodeProgressiveJpeg(c.side, c.side, colour, c.passes)), picture),
        c.decodes);
    if (c.decodes) {
      ASSERT_EQ(picture.width, c.side);
      EXPECT_TRUE(
          Near(picture.pixels[static_cast<std::size_t>(c.side) * 9 + 17], PatternColour(7, 17, 9)));
    }
  }
}
#endif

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
