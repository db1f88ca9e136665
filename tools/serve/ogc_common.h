// What the OGC services of `quilt serve` (serve/wmts.h, serve/wms.h,
// serve/ogc_api.h) share: key-value queries, XML text, and the spherical
// Mercator plane (EPSG:3857) of the WebMercatorQuad tile matrix set, whose
// matrix z is Quilt's zoom level z + 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serve/routes.h"
#include "serve/tile_source.h"

namespace quilt::serve {

// Half the side of the map in EPSG:3857 metres: pi times the sphere's radius.
inline constexpr double kMercatorHalf = 20037508.342789244;
inline constexpr const char* kTileMatrixSet = "WebMercatorQuad";
// The same matrices with 512-pixel tiles (the @2x tiles): matrix z's tiles
// cover those of WebMercatorQuad's matrix z at half the cell size.
inline constexpr const char* kTileMatrixSetX2 = "WebMercatorQuadx2";

// The scale of a tile matrix set's tiles: 1 for WebMercatorQuad, 2 for
// WebMercatorQuadx2, 0 for any other name.
int MatrixSetScale(std::string_view name);

// A query's parameters with their names in upper case (OGC names compare
// without case); the first of repeated names wins. A flat list: a request
// names a dozen at most, and a tile request shouldn't cost a tree's nodes.
class KvpParams {
 public:
  // The value of a parameter named in upper case, or nothing.
  const std::string* Find(std::string_view name) const;
  std::size_t size() const { return items_.size(); }

 private:
  friend std::optional<KvpParams> ParseKvp(std::string_view query);
  std::vector<std::pair<std::string, std::string>> items_;  // by name
};

// Nothing when an escape is malformed.
std::optional<KvpParams> ParseKvp(std::string_view query);

// Whether two words are equal without regard to ASCII case.
bool SameWord(std::string_view a, std::string_view b);

// Text made safe inside XML elements and attributes.
std::string XmlEscape(std::string_view text);

// A number as a short decimal that reads back as the same double.
std::string Decimal(double value);

const char* KindName(TileKind kind);  // satellite or map
std::optional<TileKind> KindNamed(std::string_view name);

// A point of the map as fractions of its width and height from the
// north-west corner, to and from EPSG:3857 metres and degrees.
double MercatorX(double fx);
double MercatorY(double fy);
double FractionX(double x);
double FractionY(double y);
double Longitude(double fx);
double Latitude(double fy);
double FractionOfLongitude(double lon);
double FractionOfLatitude(double lat);  // clamped to the map: 0..1

// The metres of one pixel of matrix z, and its scale denominator (0.28 mm
// pixels).
double CellSize(int z);
double ScaleDenominator(int z);

// The tiles of matrix z (Quilt zoom level z + 1) that hold any of an extent.
struct MatrixLimits {
  int z = 0;
  int64_t min_col = 0, max_col = 0, min_row = 0, max_row = 0;
};
MatrixLimits LimitsOf(const Extent& extent, int z);

// The content type of a kind's tiles, from one tile of its coverage; the
// kind's usual type when that tile is missing.
const char* FormatOf(const TileSource& source, TileKind kind, const Extent& extent);

}  // namespace quilt::serve
