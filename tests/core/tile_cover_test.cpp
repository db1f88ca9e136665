// The tiles of a region's outline, on shapes whose tiles follow from the
// map's numbering by hand (the oracle test against shapely covers random
// ones).
#include "core/tile_cover.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace quilt::core {
namespace {

using Tiles = std::set<std::tuple<std::int64_t, std::int64_t>>;  // x, y

Tiles TilesOf(const TileCover& cover, int z, std::int64_t buffer = 0) {
  Tiles tiles;
  for (const TileRun& run : cover.Runs(z, buffer)) {
    EXPECT_EQ(run.z, z);
    for (std::int64_t x = run.first_x; x <= run.last_x; ++x) tiles.insert({x, run.y});
  }
  return tiles;
}

TileCover CoverOf(const std::string& text) {
  std::string why;
  const std::optional<Region> region = ParseRegion(text, why);
  EXPECT_TRUE(region) << why;
  const std::optional<TileCover> cover = TileCover::Of(region ? *region : Region{}, why);
  EXPECT_TRUE(cover) << why;
  return cover ? *cover : TileCover{};
}

// The outline of tiles x0..x1, y0..y1 of z, its corners in degrees as
// BoundsOfTile gives them.
Ring TileBox(int z, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  const LngLatBox nw = BoundsOfTile({z, x0, y0}), se = BoundsOfTile({z, x1, y1});
  return {{nw.west, nw.north}, {se.east, nw.north}, {se.east, se.south}, {nw.west, se.south}};
}

Tiles Block(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  Tiles tiles;
  for (std::int64_t y = y0; y <= y1; ++y)
    for (std::int64_t x = x0; x <= x1; ++x) tiles.insert({x, y});
  return tiles;
}

TileCover CoverOfRegion(const Region& region) {
  std::string why;
  const std::optional<TileCover> cover = TileCover::Of(region, why);
  EXPECT_TRUE(cover) << why;
  return cover ? *cover : TileCover{};
}

// A tile's own bounds take that tile and none of the eight around it, which
// it touches only along edges and at corners; one z deeper, its four children.
TEST(TileCoverTest, ATilesBoundsTakeThatTile) {
  for (const WebTile& t : {WebTile{3, 3, 2}, WebTile{12, 2047, 1361}, WebTile{20, 0, 0}}) {
    const TileCover cover = CoverOfRegion({{{{TileBox(t.z, t.x, t.y, t.x, t.y)}}}});
    EXPECT_EQ(TilesOf(cover, t.z), Block(t.x, t.y, t.x, t.y)) << t.z;
    EXPECT_EQ(TilesOf(cover, t.z + 1), Block(2 * t.x, 2 * t.y, 2 * t.x + 1, 2 * t.y + 1));
  }
}

// 4 x 4 tiles of z 4 with a hole of the middle 2 x 2: the twelve round it.
// One z coarser the outline is 2 x 2 tiles whose inner corners the hole
// meets, and each of them keeps interior: all four.
TEST(TileCoverTest, HolesLeaveTheirTilesOut) {
  const Region region{{{{TileBox(4, 4, 4, 7, 7), TileBox(4, 5, 5, 6, 6)}}}};
  const TileCover cover = CoverOfRegion(region);
  Tiles ring = Block(4, 4, 7, 7);
  for (const auto& tile : Block(5, 5, 6, 6)) ring.erase(tile);
  EXPECT_EQ(TilesOf(cover, 4), ring);
  EXPECT_EQ(TilesOf(cover, 3), Block(2, 2, 3, 3));
  // A polygon filling the hole, in the same region: the union has no hole.
  Region filled = region;
  filled.polygons.push_back({{TileBox(4, 5, 5, 6, 6)}});
  EXPECT_EQ(TilesOf(CoverOfRegion(filled), 4), Block(4, 4, 7, 7));
}

// A diamond whose corners are tile corners of z 2 (x, y in tiles: (1, 0),
// (2, 1), (1, 2), (0, 1)): its edges run along the tiles' diagonals, so each
// of the four tiles round (1, 1) holds a half of a tile of it; no other tile
// has any of its interior. The corner-touching tiles beyond, as (2, 0),
// take nothing.
TEST(TileCoverTest, EdgesThroughCornersTakeNoTouchingTile) {
  const auto corner = [](double x, double y) { return LngLatOfWorld(x / 4, y / 4); };
  const TileCover cover =
      CoverOfRegion({{{{{corner(1, 0), corner(2, 1), corner(1, 2), corner(0, 1)}}}}});
  EXPECT_EQ(TilesOf(cover, 2), Block(0, 0, 1, 1));
  // At z 3 each edge crosses 2 tiles' interiors and passes the corners of
  // the tiles beside: rows 0 and 3 take 2 tiles, rows 1 and 2 take 4.
  Tiles z3 = Block(1, 0, 2, 3);
  z3.insert({0, 1});
  z3.insert({0, 2});
  z3.insert({3, 1});
  z3.insert({3, 2});
  EXPECT_EQ(TilesOf(cover, 3), z3);
}

// Zero area takes nothing: three points on a meridian, a ring that runs out
// and back along the same edges, one along a parallel.
TEST(TileCoverTest, NoAreaTakesNothing) {
  for (const char* text : {"POLYGON((1 1, 1 5, 1 3))", "POLYGON((1 1, 5 1, 5 5, 5 1))",
                           "POLYGON((10 10, 20 10, 10 10, 20 10))"}) {
    const TileCover cover = CoverOf(text);
    for (int z : {0, 5, 12}) EXPECT_TRUE(cover.Runs(z, 0).empty()) << text << " z " << z;
  }
}

// Across the antimeridian, written both ways: 170 to 190 and 170 to -170.
// At z 3 longitude 170 lies in column 7 (157.5..180) and -170 in column 0;
// latitudes -10..10 reach rows 3 and 4 on either side of the equator.
TEST(TileCoverTest, AcrossTheAntimeridian) {
  for (const char* text : {"POLYGON((170 10, -170 10, -170 -10, 170 -10))",
                           "POLYGON((-170 -10, 170 -10, 170 10, -170 10))",
                           "POLYGON((170 10, 190 10, 190 -10, 170 -10))"}) {
    const TileCover cover = CoverOf(text);
    Tiles expected = Block(0, 3, 0, 4);
    expected.insert({7, 3});
    expected.insert({7, 4});
    EXPECT_EQ(TilesOf(cover, 3), expected) << text;
    // Each part is one tile of z 0: the world.
    EXPECT_EQ(TilesOf(cover, 0), Block(0, 0, 0, 0));
  }
}

// A ring drawn round the south pole along -180 and 180, as the world's
// outlines draw Antarctica, would not close unwrapped and is taken as
// written: every column south of its coast. The coast lies between 60 S
// (y 0.7096 of the map) and 65 S (y 0.7398): in row 1 of z 1 and row 2 of z 2.
TEST(TileCoverTest, RingsRoundAPoleAsWritten) {
  const TileCover cover = CoverOf("POLYGON((-180 -60, 0 -65, 180 -60, 180 -90, -180 -90))");
  EXPECT_EQ(TilesOf(cover, 1), Block(0, 1, 1, 1));
  EXPECT_EQ(TilesOf(cover, 2), Block(0, 2, 3, 3));
}

TEST(TileCoverTest, RefusesARingWiderThanTheWorld) {
  std::string why;
  // Unwrapped: 0, 170, 340, 510, 340, 170, back to 0.
  const auto region = ParseRegion("POLYGON((0 0, 170 0, -20 0, 150 0, -20 10, 170 10, 0 10))", why);
  ASSERT_TRUE(region) << why;
  EXPECT_FALSE(TileCover::Of(*region, why));
  EXPECT_NE(why.find("360"), std::string::npos) << why;
}

// The buffer widens each tile by B pixels on every side: tile (5, 5) of z 4
// alone takes its eight neighbours from 1 to 256 pixels (a whole tile: the
// widened square of a tile two away still only touches it), and the ring
// beyond from 257. Across the antimeridian the columns wrap; at the map's
// top and bottom the rows stop.
TEST(TileCoverTest, BufferGrowsBySquares) {
  const TileCover one = CoverOfRegion({{{{TileBox(4, 5, 5, 5, 5)}}}});
  EXPECT_EQ(TilesOf(one, 4, 0), Block(5, 5, 5, 5));
  EXPECT_EQ(TilesOf(one, 4, 1), Block(4, 4, 6, 6));
  EXPECT_EQ(TilesOf(one, 4, 256), Block(4, 4, 6, 6));
  EXPECT_EQ(TilesOf(one, 4, 257), Block(3, 3, 7, 7));
  // At z 5 the tile is 2 x 2 tiles; 256 pixels add one tile round them.
  EXPECT_EQ(TilesOf(one, 5, 256), Block(9, 9, 12, 12));
  const TileCover corner = CoverOfRegion({{{{TileBox(3, 0, 0, 0, 0)}}}});
  Tiles wrapped = Block(0, 0, 1, 1);
  wrapped.insert({7, 0});
  wrapped.insert({7, 1});
  EXPECT_EQ(TilesOf(corner, 3, 10), wrapped);
  // Wider than the world: every tile of the rows it reaches.
  EXPECT_EQ(TilesOf(corner, 1, kMaxCoverBuffer), Block(0, 0, 1, 1));
}

// Row and Runs agree, and a row of no edges is empty.
TEST(TileCoverTest, RowsAreTheRunsOfOneRow) {
  const TileCover cover = CoverOf(
      "MULTIPOLYGON(((0 0, 30 0, 30 30, 0 30)), ((60 0, 90 0, 90 30)), ((-100 -40, -90 -40, "
      "-95 -50)))");
  const std::vector<TileRun> runs = cover.Runs(6, 0);
  std::vector<TileRun> by_rows;
  std::int64_t first = 0, last = -1;
  cover.Rows(6, 0, first, last);
  EXPECT_LE(first, last);
  for (std::int64_t y = 0; y < 64; ++y) {
    std::vector<TileRun> row;
    cover.Row(6, y, 0, row);
    if (y < first || y > last) {
      EXPECT_TRUE(row.empty()) << y;
    }
    by_rows.insert(by_rows.end(), row.begin(), row.end());
  }
  ASSERT_EQ(by_rows.size(), runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(by_rows[i].y, runs[i].y);
    EXPECT_EQ(by_rows[i].first_x, runs[i].first_x);
    EXPECT_EQ(by_rows[i].last_x, runs[i].last_x);
    // Runs of a row from the west, apart.
    if (i > 0 && runs[i - 1].y == runs[i].y) {
      EXPECT_GT(runs[i].first_x, runs[i - 1].last_x + 1);
    }
  }
}

}  // namespace
}  // namespace quilt::core
