// The web's geometry at its edges, each case reasoned from the formulas:
// x = (lng / 360 + 0.5) 2^z, y = (0.5 - ln(tan(45 + lat / 2)) / 2 pi) 2^z.
#include "core/web_geometry.h"

#include <gtest/gtest.h>

#include <vector>

namespace quilt::core {
namespace {

void ExpectTile(const WebTile& got, std::int32_t z, std::int64_t x, std::int64_t y) {
  EXPECT_EQ(got.z, z);
  EXPECT_EQ(got.x, x);
  EXPECT_EQ(got.y, y);
}

TEST(WebGeometryTest, PointsAtTheMapsEdgesStayOnIt) {
  // Longitude 180 is the last of four columns at z 2, not a fifth.
  ExpectTile(TileOfPoint({180, 0}, 2), 2, 3, 2);
  ExpectTile(TileOfPoint({-180, 90}, 3), 3, 0, 0);    // the pole clamps to row 0
  ExpectTile(TileOfPoint({179.9, -90}, 3), 3, 7, 7);  // and to the last row
  ExpectTile(TileOfPoint({0, 0}, 0), 0, 0, 0);
  // A tile's north-west corner through degrees lands in that tile.
  const LngLatBox b = BoundsOfTile({10, 5, 10});
  ExpectTile(TileOfPoint({b.west, b.north}, 10), 10, 5, 10);
}

TEST(WebGeometryTest, TheWorldTileReachesTheMapsEdges) {
  const LngLatBox world = BoundsOfTile({0, 0, 0});
  EXPECT_EQ(world.west, -180);
  EXPECT_EQ(world.east, 180);
  EXPECT_NEAR(world.north, kMaxLatitude, 1e-12);
  EXPECT_NEAR(world.south, -kMaxLatitude, 1e-12);
  // The map is square in metres: its top edge lies half the world's width north.
  EXPECT_NEAR(MercatorOf({0, kMaxLatitude}).y, kHalfWorldMetres, 1e-6);
  EXPECT_EQ(MercatorOf({0, 90}).y, kHalfWorldMetres);
  EXPECT_EQ(MercatorOf({180, 0}).x, kHalfWorldMetres);
}

TEST(WebGeometryTest, BoxesTakeTheTilesTheirInteriorMeets) {
  struct Case {
    LngLatBox box;
    std::int32_t z;
    std::vector<TileRect> tiles;
  };
  const std::vector<Case> cases = {
      // x: 165/360 * 16 = 7.3 and 210/360 * 16 = 9.3; y: 0.290 * 16 = 4.6 for
      // latitude 60 and 0.396 * 16 = 6.3 for latitude 35.
      {{-15, 35, 30, 60}, 4, {{7, 4, 9, 6}}},
      // Across the antimeridian: 350/360 * 4 = 3.9 to the last column, then
      // column 0 to 10/360 * 4 = 0.1; latitudes +-10 in rows 1 and 2.
      {{170, -10, -170, 10}, 2, {{3, 1, 3, 2}, {0, 1, 0, 2}}},
      // At z 0 both halves are the one tile.
      {{170, -10, -170, 10}, 0, {{0, 0, 0, 0}}},
      // Edges on tile edges take nothing beyond them: columns 0 and 1 of z 2
      // end at longitude 0, rows 0 and 1 at the equator.
      {{-180, 0, 0, 90}, 2, {{0, 0, 1, 1}}},
      // A point on a tile corner is the tile south-east of it.
      {{0, 0, 0, 0}, 2, {{2, 2, 2, 2}}},
      {{180, 0, 180, 0}, 2, {{3, 2, 3, 2}}},
      {{-180, -90, 180, 90}, 3, {{0, 0, 7, 7}}},
  };
  for (const Case& c : cases) {
    const std::vector<TileRect> got = TilesOfBox(c.box, c.z);
    ASSERT_EQ(got.size(), c.tiles.size()) << c.box.west << " " << c.z;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first_column, c.tiles[i].first_column) << c.box.west << " " << c.z;
      EXPECT_EQ(got[i].first_row, c.tiles[i].first_row) << c.box.west << " " << c.z;
      EXPECT_EQ(got[i].last_column, c.tiles[i].last_column) << c.box.west << " " << c.z;
      EXPECT_EQ(got[i].last_row, c.tiles[i].last_row) << c.box.west << " " << c.z;
    }
  }
  // A tile's own bounds give that one tile, at every depth.
  for (std::int32_t z = 0; z <= kMaxWebZ; ++z) {
    const std::int64_t last = (std::int64_t{1} << z) - 1;
    const WebTile t{z, last / 3, last - last / 5};
    const std::vector<TileRect> got = TilesOfBox(BoundsOfTile(t), z);
    ASSERT_EQ(got.size(), 1u) << z;
    EXPECT_EQ(got[0].first_column, t.x) << z;
    EXPECT_EQ(got[0].last_column, t.x) << z;
    EXPECT_EQ(got[0].first_row, t.y) << z;
    EXPECT_EQ(got[0].last_row, t.y) << z;
  }
}

TEST(WebGeometryTest, ParentsChildrenNeighboursAndQuadkeys) {
  EXPECT_FALSE(ParentOf({0, 0, 0}));
  ExpectTile(*ParentOf({5, 19, 10}), 4, 9, 5);
  // Upper left, upper right, lower right, lower left.
  const std::vector<WebTile> children = ChildrenOf({1, 1, 0});
  ASSERT_EQ(children.size(), 4u);
  ExpectTile(children[0], 2, 2, 0);
  ExpectTile(children[1], 2, 3, 0);
  ExpectTile(children[2], 2, 3, 1);
  ExpectTile(children[3], 2, 2, 1);
  // In a corner, three neighbours, by x then y.
  const std::vector<WebTile> around = NeighborsOf({1, 0, 0});
  ASSERT_EQ(around.size(), 3u);
  ExpectTile(around[0], 1, 0, 1);
  ExpectTile(around[1], 1, 1, 0);
  ExpectTile(around[2], 1, 1, 1);
  EXPECT_EQ(NeighborsOf({0, 0, 0}).size(), 0u);
  EXPECT_EQ(NeighborsOf({3, 3, 3}).size(), 8u);
  // x = 1001, y = 0100: digits x bit + 2 * y bit from the top.
  EXPECT_EQ(QuadkeyOf({4, 9, 4}), "1201");
  ExpectTile(*WebTileOfQuadkey("1201"), 4, 9, 4);
  ExpectTile(*WebTileOfQuadkey(""), 0, 0, 0);
  EXPECT_FALSE(WebTileOfQuadkey("14"));
}

// A set's extent is its deepest z's tiles: coarser tiles widen only the z
// range, a deeper one starts the rectangle anew.
TEST(WebGeometryTest, TileSetExtentIsTheDeepestLevels) {
  TileSetExtent extent;
  EXPECT_TRUE(extent.Empty());
  extent.Add({2, 1, 1});  // the quarter of the map from 1/4 to 1/2 each way
  extent.Add({0, 0, 0});  // the world
  EXPECT_EQ(extent.min_z, 0);
  EXPECT_EQ(extent.max_z, 2);
  EXPECT_EQ(extent.west, 0.25);
  EXPECT_EQ(extent.east, 0.5);
  extent.Add({2, 2, 1});  // its neighbour to the east
  EXPECT_EQ(extent.east, 0.75);
  EXPECT_EQ(extent.ViewZ(), 1);  // half the map wide: one tile of z 1
  extent.Add({3, 7, 7});         // the south-east corner tile of z 3 alone
  EXPECT_EQ(extent.max_z, 3);
  EXPECT_EQ(extent.west, 7.0 / 8);
  EXPECT_EQ(extent.north, 7.0 / 8);
  EXPECT_EQ(extent.east, 1.0);
  EXPECT_EQ(extent.south, 1.0);
  EXPECT_EQ(extent.ViewZ(), 3);
  // 180 W to 180 E at the middle: longitude 157.5 E is 15/16 of the way.
  EXPECT_DOUBLE_EQ(extent.Center().lng, 157.5);
  EXPECT_DOUBLE_EQ(extent.Bounds().east, 180);
}

}  // namespace
}  // namespace quilt::core
