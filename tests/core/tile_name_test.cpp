// Tile names and their inverse.
#include "core/tile_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quilt::core {
namespace {

// Each letter after "t" halves the tile: q (0,0), r (1,0), t (0,1), s (1,1)
// as (column bit, row bit). "trtqr": r gives (1,0), t (2,1), q (4,2), r (9,4).
struct NamedTile {
  const char* name;
  // The zoom equals the number of letters, so column and row run from 0 to 2^(zoom-1) - 1.
  std::int32_t column, row, zoom;
};

constexpr NamedTile kNamedTiles[] = {
    {"t", 0, 0, 1}, {"tr", 1, 0, 2}, {"ts", 1, 1, 2}, {"tt", 0, 1, 2}, {"trtqr", 9, 4, 5},
};

TEST(TileOfName, GivesTheTileOfEachName) {
  for (const NamedTile& t : kNamedTiles) {
    const auto tile = TileOfName(t.name);
    // Stops the test here, since the lines below dereference the optional.
    ASSERT_TRUE(tile.has_value()) << t.name;
    EXPECT_EQ(tile->column, t.column) << t.name;
    EXPECT_EQ(tile->row, t.row) << t.name;
    EXPECT_EQ(tile->zoom, t.zoom) << t.name;
    EXPECT_EQ(BlockName(t.column, t.row, t.zoom), t.name);
  }
}

// Thirty one bits make 0x3FFFFFFF, and the 31 letters give zoom 31.
TEST(TileOfName, GivesTheLastTileOfTheDeepestLevel) {
  // Column and row all ones: "s" at each of the 30 levels below the world.
  const auto tile = TileOfName("t" + std::string(30, 's'));
  ASSERT_TRUE(tile.has_value());
  EXPECT_EQ(tile->column, 0x3FFFFFFF);
  EXPECT_EQ(tile->row, 0x3FFFFFFF);
  EXPECT_EQ(tile->zoom, 31);
}

TEST(TileOfName, RefusesWhatIsNoTileName) {
  const std::string too_long = "t" + std::string(31, 'q');  // 32 letters
  // Lower case only: "tQ" is refused here, though IsTileName takes it. The explicit length 4 keeps
  // the zero byte inside the string; without it the string would end there and be the valid name
  // "tq".
  for (const std::string& name :
       {std::string(), std::string("q"), std::string("tx"), std::string("tQ"),
        std::string("trt.jpg"), std::string("t r"), std::string("tq\0r", 4), too_long}) {
    EXPECT_FALSE(TileOfName(name).has_value()) << name;
  }
}

TEST(TileOfName, InvertsBlockNameAtEveryZoomLevel) {
  for (std::int32_t zoom = 1; zoom <= 31; ++zoom) {
    const std::int64_t last = (std::int64_t{1} << (zoom - 1)) - 1;
    // A third of `last` alternates the bits and half of it clears the top one, which mixes the
    // letters. At zoom 5, `last` is 15, and column 5 (0101) with row 7 (0111) is "tqsts". At zoom
    // 1 each value is 0.
    for (const std::int64_t column : {std::int64_t{0}, last / 3, last}) {
      for (const std::int64_t row : {last, last / 2, std::int64_t{0}}) {
        const auto tile = TileOfName(
            BlockName(static_cast<std::int32_t>(column), static_cast<std::int32_t>(row), zoom));
        ASSERT_TRUE(tile.has_value()) << zoom;
        EXPECT_EQ(tile->column, column) << zoom;
        EXPECT_EQ(tile->row, row) << zoom;
        EXPECT_EQ(tile->zoom, zoom);
      }
    }
  }
}

TEST(IsTileName, TakesEitherCase) {
  for (const char* name : {"t", "T", "tqrst", "TQRST", "tQrS"})
    EXPECT_TRUE(IsTileName(name)) << name;
  // "Thumbs" starts with a valid "T" and fails at "h", so the letters after the first count too.
  for (const char* name : {"", "q", "x", "xqrs", "tqx", "tq.", "desktop", "Thumbs", "t q"}) {
    EXPECT_FALSE(IsTileName(name)) << name;
  }
}

}  // namespace
}  // namespace quilt::core
