// The web's tile numberings beside Quilt's: XYZ (z = Quilt zoom - 1, x from
// the west, y from the north), TMS (y from the south) and quadkeys (one
// digit per z, x bit + 2 * y bit, from the top level down).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/tile_name.h"

namespace quilt::core {

struct WebTile {
  std::int32_t z = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
};

// Whether a tile lies on the map of its zoom level (1..31): no wrap, no
// saturation.
bool IsOnMap(const TileIndex& tile);

WebTile ToWeb(const TileIndex& tile);
// Nothing when z is outside 0..30 or the tile lies off the map.
std::optional<TileIndex> FromWeb(const WebTile& web);

// The row counted from the south: 2^z - 1 - y (its own inverse).
std::int64_t FlipRow(const TileIndex& tile);

// "" for the world (Quilt zoom 1).
std::string Quadkey(const TileIndex& tile);
// Nothing when the key is longer than 30 digits or holds anything but 0-3.
std::optional<TileIndex> TileOfQuadkey(std::string_view quadkey);

}  // namespace quilt::core
