// The web map's geometry in double precision, with the formulas of the web's
// tile tools: spherical Mercator (EPSG:3857), tiles numbered z, x, y (z from
// 0, x from the west, y from the north). The library's own geometry, in
// single precision and Quilt's zoom levels, stays in geometry/.
//
// Rules at the edges:
//  - latitudes beyond +-kMaxLatitude are clamped to it;
//  - longitude 180 belongs to the last column, -180 to the first;
//  - a point within kEdgeTolerance (of the world's width) before a tile's
//    west or north edge counts in that tile: a tile's corner taken through
//    degrees and back lands there;
//  - a box's tiles are those whose interior it meets: its edges lying on
//    tile edges (within the tolerance) take no tiles beyond them, so a tile's
//    own bounds give that one tile; a box of no width or height takes the
//    tiles of its points;
//  - a box whose west lies east of its east crosses the antimeridian and is
//    two boxes, west to 180 and -180 to east.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tile_rect.h"
#include "core/web_math.h"
#include "core/web_numbering.h"

namespace quilt::core {

// atan(sinh(pi)) in degrees: the latitude of the map's top edge.
inline constexpr double kMaxLatitude = 85.0511287798066;
// The sphere's radius, and half the map's width, in metres.
inline constexpr double kEarthRadius = 6378137.0;
inline constexpr double kHalfWorldMetres = 20037508.342789244;
inline constexpr double kEdgeTolerance = 1e-14;
// The deepest z whose columns fit TileRect's 32-bit numbers.
inline constexpr std::int32_t kMaxWebZ = 30;

struct LngLat {
  double lng = 0, lat = 0;
};

// Degrees; west may lie east of east (across the antimeridian).
struct LngLatBox {
  double west = 0, south = 0, east = 0, north = 0;
};

// EPSG:3857 metres.
struct MercatorXY {
  double x = 0, y = 0;
};

// The functions of one point are inline, over core/web_math.h, so that
// libquilt-bulk's loops over arrays of points vectorise them.

// The point as fractions of the map's width and height from its north-west
// corner (0 to 1), the latitude clamped.
double WorldX(double lng);
double WorldY(double lat);
// And back: any fractions, the map's own between 0 and 1.
LngLat LngLatOfWorld(double world_x, double world_y);

// EPSG:3857 metres, within the map's edge.
struct MercatorBox {
  double left = 0, bottom = 0, right = 0, top = 0;
};

MercatorXY MercatorOf(LngLat point);
// And back, for any metres (beyond the map's edge too).
LngLat LngLatOfMercator(MercatorXY metres);

// The tile holding a point at z (0..52; z + 8 gives the global pixel of z).
WebTile TileOfPoint(LngLat point, std::int32_t z);

// A tile's edges in degrees (west < east, south < north).
LngLatBox BoundsOfTile(const WebTile& tile);
// And in EPSG:3857 metres.
MercatorBox MercatorBoundsOfTile(const WebTile& tile);

// The tiles a box meets at z: one rectangle, or two across the antimeridian
// (west part first). The box's latitudes run south <= north.
std::vector<TileRect> TilesOfBox(const LngLatBox& box, std::int32_t z);
// The same for a box given as fractions of the map (west <= east).
TileRect TilesOfWorld(double west, double north, double east, double south, std::int32_t z);

// Where a set of tiles lies, as a viewer should open on it: the z range,
// and the rectangle of the deepest z's tiles alone (a coarse level present,
// z 0 above all, covers the world and says nothing of where the detail is).
struct TileSetExtent {
  std::int32_t min_z = -1, max_z = -1;  // -1: no tile yet
  // Fractions of the map's width and height from its north-west corner.
  double west = 1, north = 1, east = 0, south = 0;

  void Add(const WebTile& tile);
  bool Empty() const { return max_z < 0; }
  // The rectangle in degrees.
  LngLatBox Bounds() const;
  // Its middle on the map (a point inside it, the Mercator middle).
  LngLat Center() const;
  // The deepest z, within min_z..max_z, at which the rectangle still fits
  // in one tile's width and height: a view of a few tiles shows all of it.
  std::int32_t ViewZ() const;
};

// The tile of z - 1 that holds a tile; nothing for z 0.
std::optional<WebTile> ParentOf(const WebTile& tile);
// The four tiles of z + 1 in it: upper left, upper right, lower right, lower
// left (the order of the quarter letters q r s t).
std::vector<WebTile> ChildrenOf(const WebTile& tile);
// The up to eight tiles around it on the map of its z, by x then y; none
// across the map's edges.
std::vector<WebTile> NeighborsOf(const WebTile& tile);

// One digit per z, x bit + 2 * y bit, from the top level down ("" at z 0).
std::string QuadkeyOf(const WebTile& tile);
// Nothing when the key is longer than kMaxWebZ digits or holds anything but 0-3.
std::optional<WebTile> WebTileOfQuadkey(std::string_view quadkey);

namespace web_detail {
inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kRadians = kPi / 180;
inline constexpr double kDegrees = 180 / kPi;

// std::clamp by value (NaN stays NaN), which a vectorised loop can select.
inline double Within(double v, double low, double high) {
  const double a = v < low ? low : v;
  return a > high ? high : a;
}

inline std::int64_t Clamp(double tile, double side) {
  return static_cast<std::int64_t>(Within(tile, 0.0, side - 1));
}
}  // namespace web_detail

inline double WorldX(double lng) { return web_detail::Within(lng, -180.0, 180.0) / 360 + 0.5; }

inline double WorldY(double lat) {
  using namespace web_detail;
  const double s = web_math::Sin(Within(lat, -kMaxLatitude, kMaxLatitude) * kRadians);
  return 0.5 - 0.25 * web_math::Log((1 + s) / (1 - s)) / kPi;
}

inline LngLat LngLatOfWorld(double world_x, double world_y) {
  using namespace web_detail;
  const double n = kPi - 2 * kPi * world_y;
  // sinh written out, as the web's tools do, for the same last bits.
  return LngLat{world_x * 360 - 180,
                kDegrees * web_math::Atan(0.5 * (web_math::Exp(n) - web_math::Exp(-n)))};
}

inline MercatorXY MercatorOf(LngLat point) {
  using namespace web_detail;
  const double x = kEarthRadius * point.lng * kRadians;
  const double a = kPi * 0.25 + 0.5 * point.lat * kRadians;
  const double y = kEarthRadius * web_math::Log(web_math::Sin(a) / web_math::Cos(a));
  // The poles lie infinitely far: the map's edge (NaN stays NaN).
  return MercatorXY{Within(x, -kHalfWorldMetres, kHalfWorldMetres),
                    Within(y, -kHalfWorldMetres, kHalfWorldMetres)};
}

// LngLatOfMercator's latitude in its two steps, the exponential of the
// northing and the latitude of that (libquilt-bulk runs each over a block of
// points in turn: two short loops vectorise better than one long one).
// Multiplications by the radius's quotients, not divisions by it, so that
// those loops run faster (the last bit may differ from a division's).
inline double ExpOfNorthing(double y) { return web_math::Exp(-y * (1 / kEarthRadius)); }
inline double LatitudeOfExp(double e) {
  using namespace web_detail;
  return (kPi * 0.5 - 2.0 * web_math::Atan(e)) * kDegrees;
}
inline double LongitudeOfEasting(double x) { return x * (web_detail::kDegrees / kEarthRadius); }

inline LngLat LngLatOfMercator(MercatorXY metres) {
  return LngLat{LongitudeOfEasting(metres.x), LatitudeOfExp(ExpOfNorthing(metres.y))};
}

inline WebTile TileOfPoint(LngLat point, std::int32_t z) {
  using web_detail::Clamp;
  // 2^z from its bits (z of 0..52), as a loop over points can vectorise it.
  const double side = std::bit_cast<double>(static_cast<std::uint64_t>(z + 1023) << 52);
  return WebTile{z, Clamp(web_math::Floor((WorldX(point.lng) + kEdgeTolerance) * side), side),
                 Clamp(web_math::Floor((WorldY(point.lat) + kEdgeTolerance) * side), side)};
}

}  // namespace quilt::core
