// TJpeg, the mosaic's current tile: loads from a file and from memory,
// decodes rows on demand, and forgets the last tile on a failed load.
#include "mosaic/tjpeg.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>

#include "support/jpeg_fixture.h"
#include "support/scratch.h"

namespace quilt {
namespace {

using testing::AsBytes;
using testing::Near;
using testing::PatternColour;
using testing::PatternTile;

TEST(TJpeg, LoadsFromFileAndFromMemoryAndForgetsTheLastTile) {
  const testing::ScratchDir dir("quilt-tjpeg");
  const std::string path = dir / "tile.jpg";
  ASSERT_TRUE(testing::WriteFile(path, PatternTile(4)));
  mosaic::TJpeg jpeg;
  EXPECT_FALSE(jpeg.TileBitmap());  // nothing loaded yet
  ASSERT_TRUE(jpeg.LoadTileFile(path));
  ASSERT_TRUE(jpeg.TileBitmap());
  const platform::DecodedPicture* picture = &jpeg.Picture();
  EXPECT_TRUE(Near(picture->pixels[0], PatternColour(4, 0, 0)));

  // A failed load leaves no picture behind, not the previous one.
  EXPECT_FALSE(jpeg.LoadTileFile(path + ".missing"));
  EXPECT_FALSE(jpeg.TileBitmap());

  const std::string garbage = "not a jpeg at all";
  ASSERT_TRUE(jpeg.LoadTileStream(AsBytes(garbage)));
  EXPECT_FALSE(jpeg.TileBitmap());

  // A short decode first, then the whole picture on a request for more rows.
  const std::string tile = PatternTile(6);
  ASSERT_TRUE(jpeg.LoadTileStream(AsBytes(tile)));
  ASSERT_TRUE(jpeg.TileBitmap(8));
  ASSERT_TRUE(jpeg.TileBitmap(256));
  picture = &jpeg.Picture();
  EXPECT_TRUE(Near(picture->pixels[255 * 256 + 255], PatternColour(6, 255, 255)));
}

}  // namespace
}  // namespace quilt
