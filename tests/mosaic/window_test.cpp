// _CreateRectangleBitmapDiscret: the window at ratio 1 (exact), 2 (reduced)
// and 1.5 (its tile rectangle and last column), at the map's edge, and the
// cases that draw nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "mosaic/mosaic_fixture.h"
#include "mosaic/rectangle.h"
#include "platform/blit.h"

namespace quilt::testing {
namespace {

// Tile (c, r) of the fixture store is PatternTile(Seed(c, r)).
int Seed(int column, int row) { return column * 16 + row; }

class WindowTest : public MosaicTest {
 protected:
  // Pattern tiles for the columns and rows around (column, row) of `zoom`.
  void PutNeighbourhood(int column, int row, int zoom) {
    for (int r = row - 1; r <= row + 3; ++r)
      for (int c = column - 1; c <= column + 3; ++c)
        if (c >= 0 && r >= 0) PutTile(c, r, zoom, PatternTile(Seed(c, r)));
  }

  // The colour of global pixel (x, y) of the composed map: white off the map.
  static std::uint32_t Global(int x, int y, int zoom) {
    const int size = 256 << (zoom - 1);
    if (x < 0 || y < 0 || x >= size || y >= size) return kWhite;
    return PatternColour(Seed(x / 256, y / 256), x % 256, y % 256);
  }

  // Output pixel (i, j) of a window of `width` x `height` from a source of
  // source_width x source_height pixels at global (x, y): the area average
  // of the global pixels its box covers (the copy's filter, written out).
  static std::uint32_t Expected(int i, int j, int x, int y, int width, int height, int source_width,
                                int source_height, int zoom) {
    const double sx = static_cast<double>(source_width) / width;
    const double sy = static_cast<double>(source_height) / height;
    double sum[4] = {0, 0, 0, 0}, total = 0;
    for (int v = static_cast<int>(std::floor(j * sy)); v < std::ceil((j + 1) * sy); ++v) {
      const double wy = std::min<double>(v + 1, (j + 1) * sy) - std::max<double>(v, j * sy);
      for (int u = static_cast<int>(std::floor(i * sx)); u < std::ceil((i + 1) * sx); ++u) {
        const double wx = std::min<double>(u + 1, (i + 1) * sx) - std::max<double>(u, i * sx);
        const std::uint32_t p = Global(x + u, y + v, zoom);
        for (int c = 0; c < 4; ++c) sum[c] += wx * wy * ((p >> (8 * c)) & 0xFF);
        total += wx * wy;
      }
    }
    std::uint32_t pixel = 0;
    for (int c = 0; c < 4; ++c)
      pixel |= static_cast<std::uint32_t>(sum[c] / total + 0.5) << (8 * c);
    return pixel;
  }

  std::int32_t Window(Bitmap& bitmap, float latitude, float longitude, int width, int height,
                      int resolution, int zoom, bool download = false) {
    return _CreateRectangleBitmapDiscret(latitude, longitude, width, height, resolution, zoom,
                                         nullptr, root_.c_str(), 42, bitmap, 0, download ? 1 : 0,
                                         "");
  }
};

struct Place {
  std::int32_t x, y, column, row, offset_x, offset_y;
};

Place Locate(float latitude, float longitude, int zoom) {
  Place p;
  _GetBitmapCoord(&p.x, &p.y, latitude, longitude, zoom);
  _GetBlockNum(&p.column, &p.row, &p.offset_x, &p.offset_y, p.x, p.y, zoom);
  return p;
}

TEST_F(WindowTest, RatioOneCopiesTheComposedPixels) {
  // Latitude 60, longitude 30 at zoom level 5 is pixel (2389, 1189): tile
  // (9, 4) at offset (85, 165). Output pixel (i, j) is global pixel
  // (2389 + i, 1189 + j), unscaled.
  const Place p = Locate(60, 30, 5);
  ASSERT_EQ(p.x, 2389);
  ASSERT_EQ(p.y, 1189);
  PutNeighbourhood(p.column, p.row, 5);
  const int native = _GetDiscret(60, 30, 5);
  Bitmap bitmap;
  Paint(bitmap, 300, 200);
  EXPECT_EQ(Window(bitmap, 60, 30, 300, 200, native, 5), 0);
  EXPECT_EQ(bitmap.Width(), 300);  // not resized
  EXPECT_EQ(bitmap.Height(), 200);
  for (int j = 0; j < 200; ++j)
    for (int i = 0; i < 300; ++i)
      ASSERT_TRUE(Near(bitmap.Pixel(i, j), Global(p.x + i, p.y + j, 5))) << i << "," << j;
}

TEST_F(WindowTest, RatioTwoAveragesTwoByTwoBlocks) {
  const Place p = Locate(60, 30, 5);
  PutNeighbourhood(p.column, p.row, 5);
  const int native = _GetDiscret(60, 30, 5);
  Bitmap bitmap;
  Paint(bitmap, 100, 80);
  Window(bitmap, 60, 30, 100, 80, 2 * native, 5);
  // Output (i, j) is the mean of global (2389 + 2i .. + 1, 1189 + 2j .. + 1);
  // rounding the mean of four decoded values adds at most 1 to the JPEG tolerance.
  for (int j = 0; j < 80; ++j)
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(Near(bitmap.Pixel(i, j), Expected(i, j, p.x, p.y, 100, 80, 200, 160, 5),
                       kJpegTolerance + 1))
          << i << "," << j;
}

TEST_F(WindowTest, RatioOneAndAHalfComposesTwoByTwoTilesAndBlendsTheLastColumn) {
  // A latitude near 60 whose native resolution is even, so that 1.5 times
  // it is a whole number of centimetres and the ratio is exactly 1.5.
  float latitude = 60.0f;
  while (_GetDiscret(latitude, 30, 5) % 2 != 0) latitude += 0.01f;
  const int native = _GetDiscret(latitude, 30, 5);
  const Place p = Locate(latitude, 30, 5);
  // Output 100 x 100 is a source of 150 x 150: the last column is the tile
  // column + trunc(150 / 256 + 1) = + 1, the last row likewise, so the four
  // tiles (c..c+1, r..r+1) are fetched, row by row, on servers 0 to 3.
  std::map<std::string, std::string> tiles;
  for (int r = p.row - 1; r <= p.row + 3; ++r)
    for (int c = p.column - 1; c <= p.column + 3; ++c)
      tiles[core::BlockName(c, r, 5)] = PatternTile(Seed(c, r));
  ServeTiles(tiles);
  Bitmap bitmap;
  Paint(bitmap, 100, 100);
  Window(bitmap, latitude, 30, 100, 100, native * 3 / 2, 5, /*download=*/true);
  EXPECT_EQ(Asked(0), std::vector<std::string>{core::BlockName(p.column, p.row, 5)});
  EXPECT_EQ(Asked(1), std::vector<std::string>{core::BlockName(p.column + 1, p.row, 5)});
  EXPECT_EQ(Asked(2), std::vector<std::string>{core::BlockName(p.column, p.row + 1, 5)});
  EXPECT_EQ(Asked(3), std::vector<std::string>{core::BlockName(p.column + 1, p.row + 1, 5)});
  // The last column covers source [148.5, 150): half of column 148 and all
  // of column 149, weighted 1 : 2.
  for (int j = 0; j < 100; ++j)
    for (int i : {0, 1, 50, 98, 99})
      ASSERT_TRUE(Near(bitmap.Pixel(i, j), Expected(i, j, p.x, p.y, 100, 100, 150, 150, 5),
                       kJpegTolerance + 1))
          << i << "," << j;
}

TEST_F(WindowTest, PointAtATileCornerComposesThreeByThreeAndShowsThatTile) {
  // Find a tile corner of zoom level 5 whose angle maps back to the corner
  // pixel itself (the angle may round to a pixel one west or north).
  float latitude = 0, longitude = 0;
  int column = 0, row = 0;
  bool found = false;
  for (row = 3; row < 12 && !found; ++row)
    for (column = 3; column < 12 && !found; ++column) {
      _GetAngleCoord(&latitude, &longitude, 256 * column, 256 * row, 5);
      const Place p = Locate(latitude, longitude, 5);
      found = p.x == 256 * column && p.y == 256 * row;
    }
  ASSERT_TRUE(found);
  --row;
  --column;
  // 256 x 256 at ratio 1 from offset (0, 0): the rectangle reaches
  // trunc(256 / 256 + 1) = 2 tiles further each way, 3 x 3 tiles fetched,
  // and the output is the corner's tile unchanged.
  std::map<std::string, std::string> tiles;
  for (int r = row; r <= row + 2; ++r)
    for (int c = column; c <= column + 2; ++c)
      tiles[core::BlockName(c, r, 5)] = PatternTile(Seed(c, r));
  ServeTiles(tiles);
  Bitmap bitmap;
  Paint(bitmap, 256, 256);
  Window(bitmap, latitude, longitude, 256, 256, _GetDiscret(latitude, longitude, 5), 5, true);
  std::size_t requests = 0;
  for (int i = 0; i < 4; ++i) requests += Asked(i).size();
  EXPECT_EQ(requests, 9u);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      ASSERT_TRUE(Near(bitmap.Pixel(x, y), PatternColour(Seed(column, row), x, y)))
          << x << "," << y;
}

TEST_F(WindowTest, PastTheMapsRightEdgeIsWhite) {
  // Zoom level 2 is 512 pixels wide; longitude 170 lies about 14 pixels from
  // its right edge. The tile column past the edge is skipped, so the rest of
  // the window is white.
  const Place p = Locate(0, 170, 2);
  ASSERT_GT(p.x, 512 - 64);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) PutTile(c, r, 2, PatternTile(Seed(c, r)));
  Bitmap bitmap;
  Paint(bitmap, 64, 16);
  Window(bitmap, 0, 170, 64, 16, _GetDiscret(0, 170, 2), 2);
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t expected = Global(p.x + i, p.y + j, 2);
      ASSERT_EQ(p.x + i >= 512, expected == kWhite);
      ASSERT_TRUE(Near(bitmap.Pixel(i, j), expected)) << i << "," << j;
    }
}

// The window is defined as its whole tile rectangle composed by
// _CreateRectangleBitmap and its source copied out stretched. Composing only
// the tiles it shows must give the same pixels bit for bit, at every ratio,
// from either source, with squares drawn from a parent and squares off the map.
TEST_F(WindowTest, EqualsItsWholeTileRectangleCopiedOut) {
  const int zoom = 5;  // 16 x 16 tiles
  // Own tiles for columns 8..15, rows 2..9, save three that fall back to
  // their parents, and every parent at zoom level 4.
  for (int r = 2; r <= 9; ++r)
    for (int c = 8; c <= 15; ++c)
      if (!((c == 10 && r == 5) || (c == 11 && r == 4) || (c == 9 && r == 6)))
        PutTile(c, r, zoom, PatternTile(Seed(c, r)));
  for (int r = 1; r <= 4; ++r)
    for (int c = 4; c <= 7; ++c) PutTile(c, r, zoom - 1, PatternTile(200 + Seed(c, r)));
  const struct {
    float latitude, longitude;
    int width, height;
    int numerator, denominator;  // the ratio
    // The output bitmap's extent where it differs from the window's; the
    // resolution itself where it is no ratio of small whole numbers.
    int bitmap_width = 0, bitmap_height = 0;
    int resolution = 0;
    int zoom = 5;
  } cases[] = {
      {60, 30, 300, 200, 1, 1},
      {60, 30, 256, 256, 3, 2},
      {60, 30, 200, 120, 2, 1},
      {60, 30, 150, 140, 3, 1},
      {60, 30, 200, 180, 1, 2},
      {61, 100, 180, 100, 3, 2},
      {62, 170, 120, 90, 1, 1},
      {62, 170, 100, 60, 3, 1},
      {58, 40, 333, 77, 2, 1},
      // Tall windows, composed a band of tile rows at a time: output rows
      // whose source rows straddle two bands, an enlargement, and a window
      // reaching past the map's bottom edge.
      {60, 30, 90, 400, 3, 2},
      {60, 30, 50, 300, 3, 1},
      {60, 30, 120, 700, 1, 2},
      {-84, 30, 200, 300, 2, 1},
      // Output bitmaps smaller and larger than the window.
      {60, 30, 200, 300, 2, 1, 120, 70},
      {60, 30, 200, 120, 3, 2, 260, 400},
      // One output row reading many source rows, more than a tile row.
      {60, 30, 20, 3, 100, 1},
      {60, 30, 8, 2, 300, 1},
      // A source narrower (shorter) than a pixel: nothing shown, every tile
      // looked up.
      {60, 30, 1, 300, 1, 2},
      {60, 30, 300, 1, 1, 2},
      // A window reaching above the map's top edge.
      {86, 30, 200, 300, 2, 1},
      // The largest window at 1 cm a pixel, on a small bitmap: some 4400
      // source pixels across and down.
      {60, 30, 2147483647, 2147483647, 1, 1, 16, 16, 1},
      // Zoom level 24 at longitude 200 (past the map's right edge): the
      // global pixel saturates at 2^31 - 1, tile 2^23 at offset -1, so the
      // window starts one pixel left of its rectangle, all of it off the map.
      {-1, 200, 40, 30, 1, 1, 0, 0, 0, 24},
      {-1, 200, 40, 30, 2, 1, 0, 0, 0, 24},
  };
  for (const bool from_cache : {true, false}) {
    quilt_cache* cache = from_cache ? (cache_ != nullptr ? cache_ : BuildCache()) : nullptr;
    for (const auto& c : cases) {
      const std::string what = std::string(from_cache ? "cache " : "store ") +
                               std::to_string(c.latitude) + "," + std::to_string(c.longitude) +
                               " ratio " + std::to_string(c.numerator) + "/" +
                               std::to_string(c.denominator) + " " + std::to_string(c.width) + "x" +
                               std::to_string(c.height);
      // A latitude whose native resolution divides by the denominator.
      float latitude = c.latitude;
      while (_GetDiscret(latitude, c.longitude, c.zoom) % c.denominator != 0) latitude += 0.01f;
      const int native = _GetDiscret(latitude, c.longitude, c.zoom);
      const int resolution =
          c.resolution != 0 ? c.resolution : native / c.denominator * c.numerator;
      const int bitmap_width = c.bitmap_width != 0 ? c.bitmap_width : c.width;
      const int bitmap_height = c.bitmap_height != 0 ? c.bitmap_height : c.height;
      Bitmap window;
      Paint(window, bitmap_width, bitmap_height);
      _CreateRectangleBitmapDiscret(latitude, c.longitude, c.width, c.height, resolution, c.zoom,
                                    cache, root_.c_str(), 42, window, 0, 0, "");

      // The definition, step by step.
      const float ratio = static_cast<float>(static_cast<double>(resolution) / native);
      const float source_width = static_cast<float>(c.width * static_cast<double>(ratio));
      const float source_height = static_cast<float>(c.height * static_cast<double>(ratio));
      const Place p = Locate(latitude, c.longitude, c.zoom);
      const int last_column = static_cast<int>(p.column + source_width / 256.0 + 1.0);
      const int last_row = static_cast<int>(p.row + source_height / 256.0 + 1.0);
      Bitmap rectangle;
      Compose(rectangle, p.column, p.row, last_column, last_row, c.zoom, cache);
      Bitmap expected;
      Paint(expected, bitmap_width, bitmap_height);
      platform::StretchCopy(mosaic::SurfaceOf(expected), {0, 0, c.width, c.height},
                            mosaic::SurfaceOf(rectangle),
                            {p.offset_x, p.offset_y, static_cast<int>(source_width),
                             static_cast<int>(source_height)});
      for (int y = 0; y < bitmap_height; ++y)
        ASSERT_EQ(
            std::memcmp(window.Row(y), expected.Row(y), 4 * static_cast<size_t>(bitmap_width)), 0)
            << what << " row " << y;
    }
  }
}

TEST_F(WindowTest, NonPositiveExtentsAndResolutionsDrawAndFetchNothing) {
  ServeTiles({});
  const int native = _GetDiscret(60, 30, 5);
  const struct {
    float latitude;
    int width, height, resolution, zoom;
    const char* what;
  } cases[] = {
      {60, 16, 16, native, 0, "zoom 0: native resolution 0"},
      {60, 16, 16, native, 40, "zoom 40: native resolution 0"},
      {89.999f, 16, 16, 100, 23, "near the pole: native resolution 0"},
      {100, 16, 16, native, 5, "beyond the pole: negative native resolution"},
      {60, 0, 16, native, 5, "width 0"},
      {60, 16, -1, native, 5, "negative height"},
      {60, 16, 16, 0, 5, "resolution 0"},
      {60, 16, 16, -native, 5, "negative resolution"},
      {60, 16, 16, 2147483647, 18, "a window larger than any bitmap"},
  };
  for (const auto& c : cases) {
    Bitmap bitmap;
    Paint(bitmap, 16, 16);
    EXPECT_EQ(Window(bitmap, c.latitude, 30, c.width, c.height, c.resolution, c.zoom, true), 0)
        << c.what;
    EXPECT_EQ(bitmap.Width(), 16) << c.what;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) ASSERT_EQ(bitmap.Pixel(x, y), kMarker) << c.what;
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(servers_[i]->RequestCount(), 0u);
}

}  // namespace
}  // namespace quilt::testing
