// The web's numberings beside Quilt's. Tile (9, 4) of zoom level 5 is web
// 4/9/4; its quadkey takes x bit + 2 * y bit from the top: x = 1001 and
// y = 0100 give 1 2 0 1.
#include "core/web_numbering.h"

#include <gtest/gtest.h>

#include <string>

namespace quilt::core {
namespace {

TEST(WebNumberingTest, QuadkeysAndWebTilesRoundTrip) {
  EXPECT_EQ(Quadkey(TileIndex{9, 4, 5}), "1201");
  const auto back = TileOfQuadkey("1201");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->column, 9);
  EXPECT_EQ(back->row, 4);
  EXPECT_EQ(back->zoom, 5);
  EXPECT_FALSE(TileOfQuadkey("124"));
  EXPECT_FALSE(TileOfQuadkey(std::string(31, '0')));
  // The deepest corner of the map round-trips.
  const TileIndex corner{(1 << 26) - 1, (1 << 26) - 1, 27};
  EXPECT_EQ(Quadkey(corner), std::string(26, '3'));
  const auto web = FromWeb(ToWeb(corner));
  ASSERT_TRUE(web);
  EXPECT_EQ(web->column, corner.column);
  EXPECT_FALSE(FromWeb(WebTile{3, 8, 0}));  // 8 tiles a side at z 3
  EXPECT_FALSE(FromWeb(WebTile{-1, 0, 0}));
  EXPECT_FALSE(IsOnMap(TileIndex{-1, 0, 3}));
  EXPECT_FALSE(IsOnMap(TileIndex{4, 0, 3}));
}

TEST(WebNumberingTest, RowsFromTheSouth) {
  // 2^(5-1) = 16 rows: row 4 from the north is row 11 from the south.
  EXPECT_EQ(FlipRow(TileIndex{9, 4, 5}), 11);
  EXPECT_EQ(FlipRow(TileIndex{0, 0, 1}), 0);
}

}  // namespace
}  // namespace quilt::core
