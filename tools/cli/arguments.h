// Arguments of the commands: numbers, zoom ranges, regions and proxies, each
// checked with a message that names the option.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/tile_rect.h"

namespace quilt::tool {

using core::TileRect;

struct ZoomRange {
  int first = 1;
  int last = 1;
};

// Numbers on the command line. Text that is no number is "not a number"; a
// number outside min..max is "out of range MIN..MAX"; both name `option`.
int64_t ParseInteger(const std::string& option, const std::string& text, int64_t min, int64_t max);
double ParseReal(const std::string& option, const std::string& text, double min, double max);

// The same checks as validators of CLI11 options (which run on the text
// before it is converted), so their messages are the same.
CLI::Validator IntegerIn(int64_t min, int64_t max);
CLI::Validator RealIn(double min, double max);

// "7" or "1-8" (inclusive), each within 1..max_zoom.
ZoomRange ParseZoomRange(const std::string& text, int max_zoom);

// A box of latitudes and longitudes, given by two opposite corners in any order.
struct BoundingBox {
  float north = 0, west = 0, south = 0, east = 0;
};
BoundingBox ParseBoundingBox(const std::vector<double>& values);

// --bounds W,S,E,N, the order GIS tools use: west <= east, south <= north.
BoundingBox ParseBounds(const std::vector<std::string>& values);
// --bbox LAT1,LON1,LAT2,LON2 as text, with the same checks as the numbers.
BoundingBox ParseBbox(const std::vector<std::string>& values);

// --tiles COLUMN1,ROW1,COLUMN2,ROW2 (corners in any order) at a zoom level,
// each on the map of that level.
TileRect ParseTiles(const std::vector<std::string>& values, int zoom);
// The tiles under a bounding box at a zoom level (1..23).
TileRect TilesOf(const BoundingBox& box, int zoom);

// The degrees of the outer edges of a rectangle of tiles (zoom 1..31).
BoundingBox BoundsOf(const TileRect& rect, int zoom);

// The proxy configuration string for the library. The library takes the port
// only when a ":" follows it, so "host:port" becomes "host:port:".
std::string ProxyString(const std::string& proxy);

}  // namespace quilt::tool
