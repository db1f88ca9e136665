// Quadtree tile names: "t" for the world, then one quarter letter per level
// ("q" upper left, "r" upper right, "s" lower right, "t" lower left).
#pragma once

#include <cstdint>
#include <string>

namespace quilt::geometry {

// Writes the name of tile (column, row) at a zoom level, with its NUL, into
// `name`, which holds at least zoom + 1 bytes. Columns wrap around the map;
// rows saturate at its edges. A zoom level outside 1..31 writes only the NUL.
void BlockName(std::int32_t column, std::int32_t row, std::int32_t zoom, char* name);

// The same as a string; empty outside 1..31.
std::string BlockName(std::int32_t column, std::int32_t row, std::int32_t zoom);

}  // namespace quilt::geometry
