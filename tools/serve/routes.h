// The paths `quilt serve` answers, beside the fetch's /kh and /mt:
//
//   /{kind}/{z}/{x}/{y}.{jpg|png}       XYZ: z from 0 (one tile), y from the north;
//                                       each tile route also as {y}@2x.{ext} etc.,
//                                       the 512-pixel tile (TileSource::AnswerDouble)
//   /tms/{kind}/{z}/{x}/{y}.{jpg|png}   TMS: y from the south
//   /quadkey/{kind}/{quadkey}.{jpg|png} quadkey digits 0-3, one per z
//   /{kind}.json                        TileJSON of the kind; /{kind}@2x.json that
//                                       of its @2x tiles, 512 pixels a side
//   /                                   the map viewer; /leaflet/... its library
//   /wmts..., /wms, /ogc...             the OGC services (serve/ogc.h)
//   /metrics, /health, /ready           for monitors and load balancers
//
// kind is satellite or map. The web's z is Quilt's zoom level - 1; x and y
// are Quilt's column and row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/tile_request.h"
#include "serve/tile_source.h"

namespace quilt::serve {

enum class RouteKind {
  kTile,
  kTileJson,
  kViewer,
  kLeaflet,
  kOgc,
  kMetrics,
  kHealth,
  kReady,
  kNotFound,
  kBad
};

struct Route {
  RouteKind kind = RouteKind::kNotFound;
  TileRequest tile;                           // kTile
  TileKind json_kind = TileKind::kSatellite;  // kTileJson
  int json_scale = 1;                         // kTileJson: 2 for the @2x tiles
  std::string asset;                          // kLeaflet: a file below the Leaflet folder
  std::string reason;                         // kBad: a short reason
};

// The route of a request target in origin or absolute form, with its query.
Route ParseRoute(std::string_view target);

// The TileJSON document of a kind, of its @2x tiles for scale 2 (with a
// tileSize of 512, which MapLibre reads); base is "http://host:port".
std::string TileJson(TileKind kind, const std::optional<Extent>& extent, const std::string& base,
                     int scale = 1);

// A short unsigned decimal (at most 12 digits); nothing for anything else.
std::optional<int64_t> UnsignedNumber(std::string_view text);

// A path's parts between its slashes.
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace quilt::serve
