// Quadtree tile names: "t" for the world, then one quarter letter per level
// ("q" upper left, "r" upper right, "s" lower right, "t" lower left).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilt::core {

// Writes the name of tile (column, row) at a zoom level, with its NUL, into
// `name`, which holds at least zoom + 1 bytes. Columns wrap around the map;
// rows saturate at its edges. A zoom level outside 1..31 writes only the NUL.
void BlockName(std::int32_t column, std::int32_t row, std::int32_t zoom, char* name);

// The same as a string; empty outside 1..31.
std::string BlockName(std::int32_t column, std::int32_t row, std::int32_t zoom);

struct TileIndex {
  std::int32_t column = 0;
  std::int32_t row = 0;
  std::int32_t zoom = 0;
};

// The tile a name stands for, its zoom level the name's length; nothing when
// the name is empty, longer than 31 letters, or holds anything but a leading
// "t" and then lower-case "q r s t".
std::optional<TileIndex> TileOfName(std::string_view name);

}  // namespace quilt::core

namespace quilt::core {

// Whether a name is spelled as a tile name: "t", then any number of the
// quarter letters "q r s t", in either case (the tile key ignores case).
bool IsTileName(std::string_view name);

}  // namespace quilt::core
