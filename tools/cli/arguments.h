// Arguments of the commands: numbers, zoom ranges, regions and proxies, each
// checked with a message that names the option.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/limits.h"
#include "core/tile_rect.h"
#include "core/web_geometry.h"

namespace quilt::tool {

using core::TileRect;

// The tool numbers zoom levels as the web does: z from 0 (one tile for the
// world). Quilt's zoom level, the library's, is z + 1.
inline constexpr int kMaxZ = core::kMaxTileZoom - 1;        // fetched, composed and served
inline constexpr int kMaxPixelZ = core::kMaxPixelZoom - 1;  // the library's 32-bit pixels

struct ZoomRange {
  int first = 0;
  int last = 0;
};

// Numbers on the command line. Text that is no number is "not a number"; a
// number outside min..max is "out of range MIN..MAX"; both name `option`.
int64_t ParseInteger(const std::string& option, const std::string& text, int64_t min, int64_t max);
double ParseReal(const std::string& option, const std::string& text, double min, double max);

// The same checks as validators of CLI11 options (which run on the text
// before it is converted), so their messages are the same.
CLI::Validator IntegerIn(int64_t min, int64_t max);
CLI::Validator RealIn(double min, double max);
// A z of 0..max_z, with ParseZ's message.
CLI::Validator ZIn(int max_z);

// A z of `option` (0..max_z); a number beyond it names the range and the
// numbering, for a zoom level given as Quilt's.
int ParseZ(const std::string& option, const std::string& text, int max_z);
// "7" or "0-7" (inclusive), each within 0..max_z.
ZoomRange ParseZoomRange(const std::string& text, int max_z);

using core::LngLatBox;

// --bounds W,S,E,N, the order GIS tools use: south <= north; west east of
// east crosses the antimeridian.
LngLatBox ParseBounds(const std::vector<std::string>& values);
// --bbox LAT1,LON1,LAT2,LON2: two opposite corners in any order.
LngLatBox ParseBbox(const std::vector<std::string>& values);

// --tiles X1,Y1,X2,Y2 (corners in any order) at z, each on the map of z.
TileRect ParseTiles(const std::vector<std::string>& values, int z);
// The degrees of the outer edges of a rectangle of tiles of z.
LngLatBox BoundsOf(const TileRect& rect, int z);

// The proxy configuration string for the library. The library takes the port
// only when a ":" follows it, so "host:port" becomes "host:port:".
std::string ProxyString(const std::string& proxy);

}  // namespace quilt::tool
