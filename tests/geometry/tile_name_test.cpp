/*
 * Checks tile names through the C export: a leading "t", then one letter for each zoom level past
 * the first. The tests cover letter choice, out-of-range columns and rows, the bytes written and
 * zoom levels that have no name. Buffers are filled with '#' beforehand, so a missing terminator
 * or an extra byte shows up.
 */
#include <gtest/gtest.h>

#include <string>

#include "quilt/quilt.h"

namespace {

std::string Name(int32_t column, int32_t row, int32_t zoom) {
  char buffer[40];
  std::fill(std::begin(buffer), std::end(buffer), '#');
  _GetBlockName(column, row, zoom, buffer);
  return buffer;
}

TEST(BlockName, QuarterLettersWrapAndSaturation) {
  struct Case {
    int32_t column, row, zoom;
    const char* name;
  };
  // Column and row bits pair up from the highest down: 0,0 is q, 1,0 is r, 0,1 is t and 1,1 is s.
  // Column 9 (1001) and row 4 (0100) at zoom 5 thus give r, t, q, r after the "t".
  const Case cases[] = {
      {0, 0, 1, "t"},
      {5, -3, 1, "t"},
      {-7, 9, 1, "t"},
      {0, 0, 2, "tq"},
      {1, 0, 2, "tr"},
      {0, 1, 2, "tt"},
      {1, 1, 2, "ts"},
      {2, 1, 3, "trt"},
      {3, 3, 3, "tss"},
      {9, 4, 5, "trtqr"},
      // Columns wrap east to west.
      {-1, 0, 3, "trr"},
      {3, 0, 3, "trr"},
      {8, 0, 3, "tqq"},
      {-9, 0, 3, "trr"},
      // Rows saturate at the map's edges.
      {1, -1, 2, "tr"},
      {1, -1000, 2, "tr"},
      {0, 7, 3, "ttt"},
      {0, 3, 3, "ttt"},
      {0, 0, 20, "tqqqqqqqqqqqqqqqqqqq"},
      {524287, 524287, 20, "tsssssssssssssssssss"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Name(c.column, c.row, c.zoom), c.name) << c.column << "," << c.row << " z" << c.zoom;
  }
}

TEST(BlockName, WritesExactlyZoomPlusOneBytes) {
  char buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), '#');
  _GetBlockName(2, 1, 3, buffer);
  EXPECT_EQ(std::string(buffer, 4), std::string("trt\0", 4));
  EXPECT_EQ(buffer[4], '#');
}

// Column -1 wraps and the huge row saturates, both to 2^30 - 1, whose 30 one bits give 30 times
// "s".
TEST(BlockName, DeepestZoomLevel) {
  // Zoom level 31: 2^30 tiles per side; the last tile is all "s".
  EXPECT_EQ(Name(-1, INT32_MAX, 31), std::string("t").append(30, 's'));
}

TEST(BlockName, ZoomLevelsWithoutNamesWriteOnlyTheTerminator) {
  for (int32_t zoom : {0, -3, 32, 64}) EXPECT_EQ(Name(1, 1, zoom), "") << zoom;
}

}  // namespace
