// The JPEG layer and TJpeg: fixture pictures decode to their block colours;
// damaged, empty, oversized and foreign bytes fail cleanly.
#include "platform/jpeg.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "mosaic/jpeg_fixture.h"
#include "mosaic/tjpeg.h"

namespace quilt {
namespace {

using testing::Near;
using testing::PatternColour;
using testing::PatternTile;

std::span<const std::byte> Bytes(const std::string& text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

TEST(DecodeJpeg, PatternTileDecodesToItsBlockColours) {
  platform::DecodedPicture picture;
  ASSERT_TRUE(platform::DecodeJpeg(Bytes(PatternTile(5)), picture));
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
  ASSERT_TRUE(platform::DecodeJpeg(Bytes(PatternTile(1)), picture, 20));
  EXPECT_TRUE(Near(picture.pixels[19 * 256 + 7], PatternColour(1, 7, 19)));
  EXPECT_EQ(picture.pixels[40 * 256], 0u);  // below the rows asked: not decoded
}

TEST(DecodeJpeg, TruncatedFileGivesTheRowsThatArrived) {
  // Warnings are ignored: a file cut in its second half still decodes, and
  // its top rows are right.
  const std::string whole = PatternTile(2);
  platform::DecodedPicture picture;
  ASSERT_TRUE(platform::DecodeJpeg(Bytes(whole.substr(0, whole.size() * 2 / 3)), picture));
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
    EXPECT_FALSE(platform::DecodeJpeg(Bytes(bytes), picture)) << bytes.size() << " bytes";
    EXPECT_EQ(picture.width, 0);
    EXPECT_TRUE(picture.pixels.empty());
  }
  // The bound itself decodes.
  platform::DecodedPicture picture;
  EXPECT_TRUE(platform::DecodeJpeg(
      Bytes(testing::EncodeJpeg(4096, 8, [](int, int) { return 0x808080u; })), picture));
}

TEST(TJpeg, LoadsFromFileAndFromMemoryAndForgetsTheLastTile) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("quilt-tjpeg-" + std::to_string(::getpid()) + ".jpg");
  {
    std::ofstream out(path, std::ios::binary);
    out << PatternTile(4);
  }
  mosaic::TJpeg jpeg;
  EXPECT_EQ(jpeg.TileBitmap(), nullptr);  // nothing loaded yet
  ASSERT_TRUE(jpeg.LoadTileFile(path.string()));
  const platform::DecodedPicture* picture = jpeg.TileBitmap();
  ASSERT_NE(picture, nullptr);
  EXPECT_TRUE(Near(picture->pixels[0], PatternColour(4, 0, 0)));

  // A failed load leaves no picture behind, not the previous one.
  EXPECT_FALSE(jpeg.LoadTileFile(path.string() + ".missing"));
  EXPECT_EQ(jpeg.TileBitmap(), nullptr);

  const std::string garbage = "not a jpeg at all";
  ASSERT_TRUE(jpeg.LoadTileStream(Bytes(garbage)));
  EXPECT_EQ(jpeg.TileBitmap(), nullptr);

  // A short decode first, then the whole picture on a request for more rows.
  const std::string tile = PatternTile(6);
  ASSERT_TRUE(jpeg.LoadTileStream(Bytes(tile)));
  ASSERT_NE(jpeg.TileBitmap(8), nullptr);
  picture = jpeg.TileBitmap(256);
  ASSERT_NE(picture, nullptr);
  EXPECT_TRUE(Near(picture->pixels[255 * 256 + 255], PatternColour(6, 255, 255)));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace quilt
