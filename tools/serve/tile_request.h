// The tile requests that the library's fetch sends (core/tile_request.h has
// their forms), parsed back into a tile.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/limits.h"
#include "core/tile_format.h"

namespace quilt::serve {

using core::TileKind;

struct TileId {
  int zoom = 0;  // 1 upward
  int64_t column = 0;
  int64_t row = 0;
  std::string name;  // the quadtree tile name, zoom letters long
};

struct TileRequest {
  TileKind kind = TileKind::kSatellite;
  TileId tile;
  int scale = 1;            // 2: the @2x tile, twice the pixels a side on the same ground
  bool transcoded = false;  // the client takes the server's --transcode format
  // The client's If-None-Match: a source that knows a representation's tag
  // before making it may skip making a body the client already holds.
  std::string if_none_match = {};
};

// The tile of a quadtree name ("t", then one of q r s t per further level),
// or nothing when the name is empty, longer than core::kMaxTileZoom letters, or
// holds another letter.
std::optional<TileId> TileFromName(std::string_view name);

// The tile of (column, row) at a zoom level, or nothing when the zoom level is
// outside 1..core::kMaxTileZoom or the tile lies off the map (no wrap, no saturation:
// a server has no tile there).
std::optional<TileId> TileFromIndex(int64_t column, int64_t row, int zoom);

// A request target without a leading "scheme://authority" (absolute form);
// "/" when the authority ends it.
std::string_view StripAuthority(std::string_view target);

// The request behind a path ("/kh" or "/mt", optionally preceded by a scheme
// and authority as in an absolute-form request target) and its query
// parameters, or nothing when it is not a well-formed tile request.
std::optional<TileRequest> ParseTileRequest(std::string_view path,
                                            const std::multimap<std::string, std::string>& query);

}  // namespace quilt::serve
