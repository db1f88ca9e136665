// The JPEG layer: fixture pictures decode to their block colours; damaged,
// empty, oversized and foreign bytes fail cleanly; the encoder refuses
// pixels that do not fill the picture.
#include "platform/jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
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

TEST(DecodeJpegReduced, FlatBlocksKeepTheirColoursAtEveryScale) {
  // The pattern's 8 x 8 blocks are flat: no AC coefficient, so a block
  // decoded 2, 4 or 8 times smaller is 4 x 4, 2 x 2 or 1 x 1 pixels of its
  // colour; pixel (x, y) is that of pixel (x, y) * reduce of the whole.
  // Windows' decoder doesn't scale: there the picture is whole.
  for (const int reduce : {2, 4, 8}) {
    SCOPED_TRACE(reduce);
#ifdef _WIN32
    const int done = 1;
#else
    const int done = reduce;
#endif
    platform::DecodedPicture picture;
    ASSERT_TRUE(platform::DecodeJpegReduced(AsBytes(PatternTile(5)), reduce, picture));
    ASSERT_EQ(picture.width, 256 / done);
    ASSERT_EQ(picture.height, 256 / done);
    for (int y = 0; y < picture.height; ++y)
      for (int x = 0; x < picture.width; ++x)
        ASSERT_TRUE(Near(picture.pixels[static_cast<std::size_t>(y) * picture.width + x],
                         PatternColour(5, x * done, y * done)))
            << x << "," << y;
  }
  // Any other reduction decodes whole; what fails whole fails reduced.
  platform::DecodedPicture picture;
  ASSERT_TRUE(platform::DecodeJpegReduced(AsBytes(PatternTile(5)), 3, picture));
  EXPECT_EQ(picture.width, 256);
  EXPECT_FALSE(
      platform::DecodeJpegReduced(AsBytes(std::string("\xFF\xD8\xFF\xE0junk")), 2, picture));
  EXPECT_TRUE(picture.pixels.empty());
}

TEST(EncodeJpegPixels, WritesTheFileOfTheSameRgbRows) {
  // The same samples in another layout: byte for byte EncodeJpeg's file,
  // whatever the alpha byte holds; a short buffer is refused.
  std::mt19937 random(3);
  std::vector<std::uint32_t> pixels(40 * 24);
  std::vector<std::uint8_t> rgb;
  for (std::uint32_t& p : pixels) {
    p = static_cast<std::uint32_t>(random());
    rgb.insert(rgb.end(), {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
                           static_cast<std::uint8_t>(p)});
  }
  for (const platform::Chroma chroma : {platform::Chroma::kHalf, platform::Chroma::kFull}) {
    std::string from_rgb, from_pixels;
    ASSERT_TRUE(platform::EncodeJpeg(rgb, 40, 24, 90, chroma, from_rgb));
    ASSERT_TRUE(platform::EncodeJpegPixels(pixels, 40, 24, 90, chroma, from_pixels));
    EXPECT_EQ(from_pixels, from_rgb);
  }
  std::string out = "x";
  EXPECT_FALSE(platform::EncodeJpegPixels(std::span(pixels).first(100), 40, 24, 90,
                                          platform::Chroma::kHalf, out));
  EXPECT_TRUE(out.empty());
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

#if !defined(_WIN32)
// Rows into a picture of the whole extent, each pixel of a row it was not
// given left at kUnwritten; records which rows it was given.
class RegionSink final : public platform::RowSink {
 public:
  static constexpr std::uint32_t kUnwritten = 0x12345678;
  bool Begin(int width, int height) override {
    width_ = width;
    pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), kUnwritten);
    return true;
  }
  std::uint32_t* Row(int y) override {
    rows.push_back(y);
    return &pixels[static_cast<std::size_t>(width_) * static_cast<std::size_t>(y)];
  }
  std::vector<std::uint32_t> pixels;
  std::vector<int> rows;

 private:
  int width_ = 0;
};

// A part of a picture decodes to the very pixels of the same part of the
// whole, whatever the layout (the decoder leaves out what lies above and
// beside the part where libjpeg can), and only the part's rows reach the
// sink. Pixels vary at every position, so that chroma upsampling at the
// edges of a crop shows: beside the part it does change pixels.
TEST(DecodeJpegRows, ARegionGivesThePixelsOfTheWholeDecode) {
  const auto noise = [](int x, int y) {
    std::uint32_t h =
        static_cast<std::uint32_t>(x) * 0x9E3779B1u ^ static_cast<std::uint32_t>(y) * 0x85EBCA77u;
    h ^= h >> 13;
    return (h * 0xC2B2AE3Du) & 0xFFFFFFu;
  };
  const struct {
    const char* name;
    testing::JpegLayout layout;
    int width, height;
    bool cut = false;  // the file ends two thirds of the way through
  } cases[] = {
      {"4:4:4", {3, 1, 1, false, 0}, 256, 256},
      {"4:2:0", {3, 2, 2, false, 0}, 256, 256},
      {"4:2:2", {3, 2, 1, false, 0}, 256, 256},
      {"4:4:0", {3, 1, 2, false, 0}, 256, 256},
      {"grey", {1, 1, 1, false, 0}, 256, 256},
      {"4:2:0 progressive", {3, 2, 2, true, 0}, 256, 256},
      {"4:2:0 restarts", {3, 2, 2, false, 1}, 256, 256},
      {"4:2:0 odd extent", {3, 2, 2, false, 0}, 250, 190},
      {"4:1:1, decoded whole", {3, 4, 1, false, 0}, 256, 256},
      {"4:2:0 cut short", {3, 2, 2, false, 0}, 256, 256, true},
      {"4:2:0 progressive cut short", {3, 2, 2, true, 0}, 256, 256, true},
      {"4:4:4 progressive cut short", {3, 1, 1, true, 0}, 256, 256, true},
      {"grey progressive cut short", {1, 1, 1, true, 0}, 256, 256, true},
  };
  std::mt19937 random(11);
  for (const auto& c : cases) {
    std::string jpeg = testing::EncodeLayoutJpeg(c.width, c.height, noise, c.layout);
    if (c.cut) jpeg.resize(jpeg.size() * 2 / 3);
    platform::DecodedPicture whole;
    ASSERT_TRUE(platform::DecodeJpeg(AsBytes(jpeg), whole)) << c.name;
    for (int trial = 0; trial < 40; ++trial) {
      auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
      };
      // Regions of every kind: from the top and from inside, a few pixels
      // wide and nearly whole, touching either edge, and reaching past them.
      platform::PictureRegion region;
      region.top = pick(-2, c.height - 1);
      region.bottom = region.top + pick(1, c.height + 4);
      region.left = trial % 4 == 0 ? 0 : pick(-2, c.width - 1);
      region.right = trial % 4 == 1 ? c.width : region.left + pick(1, c.width + 4);
      SCOPED_TRACE(std::string(c.name) + " rows " + std::to_string(region.top) + ".." +
                   std::to_string(region.bottom) + " columns " + std::to_string(region.left) +
                   ".." + std::to_string(region.right));
      RegionSink sink;
      const std::optional<platform::DecodedRows> decoded =
          platform::DecodeJpegRows(AsBytes(jpeg), sink, region);
      ASSERT_TRUE(decoded.has_value());
      const int top = std::clamp(region.top, 0, c.height);
      const int bottom = std::clamp(region.bottom, top, c.height);
      const int left = std::clamp(region.left, 0, c.width);
      const int right = std::clamp(region.right, left, c.width);
      EXPECT_EQ(decoded->rows, bottom);
      std::vector<int> expected_rows;
      for (int y = top; y < bottom; ++y) expected_rows.push_back(y);
      EXPECT_EQ(sink.rows, expected_rows);
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
          const std::size_t at = static_cast<std::size_t>(y) * c.width + x;
          const std::uint32_t got = sink.pixels[at];
          if (y >= top && y < bottom && x >= left && x < right) {
            ASSERT_EQ(got, whole.pixels[at]) << x << "," << y;
          } else if (y < top || y >= bottom) {
            ASSERT_EQ(got, RegionSink::kUnwritten) << "row " << y << " is outside";
          }
        }
      }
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
