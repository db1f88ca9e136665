// An inclusive rectangle of tiles of one zoom level.
#pragma once

#include <cstdint>

namespace quilt::core {

// Columns from the west, rows from the north, both ends included.
struct TileRect {
  int32_t first_column = 0, first_row = 0, last_column = 0, last_row = 0;
  int64_t Count() const {
    return (int64_t{last_column} - first_column + 1) * (int64_t{last_row} - first_row + 1);
  }
};

}  // namespace quilt::core
