// The two tile requests the library's fetch sends and `quilt serve` answers:
//
//   satellite:  <address>/kh?n=404&v=<version>&t=<tile name>
//   map:        <address>/mt?n=404&v=w2.52&x=<column>&y=<row>&zoom=<18 - zoom level>
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/tile_format.h"

namespace quilt::core {

inline constexpr std::string_view kSatelliteRequestPath = "/kh";
inline constexpr std::string_view kMapRequestPath = "/mt";

// The zoom field of a map request: 18 - zoom level, its own inverse.
constexpr std::int64_t MapZoomField(std::int64_t zoom) { return 18 - zoom; }

// What follows the satellite path: "?n=404&v=<version>&t=<name>".
std::string SatelliteRequestQuery(std::int32_t version, std::string_view name);
// The map path and query. Any column, row and zoom level are written as
// given; the version goes into no map request.
std::string MapRequestTarget(std::int32_t column, std::int32_t row, std::int32_t zoom);

// A request as its form gives it, before the tile is looked at.
struct RequestForm {
  TileKind kind = TileKind::kSatellite;
  std::string name;  // satellite: the t parameter
  std::int64_t column = 0, row = 0;
  std::int32_t zoom = 0;  // map: 1..kMaxTileZoom
};

// The form behind a path (no scheme or authority) and its query parameters
// (the first of each key counts); nothing for another path, a missing
// parameter, a map field that is no decimal number, or a map zoom field
// naming a level outside 1..kMaxTileZoom.
std::optional<RequestForm> ParseRequestForm(std::string_view path,
                                            const std::multimap<std::string, std::string>& query);

}  // namespace quilt::core
