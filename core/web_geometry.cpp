/*
 * Converts between web tiles, degrees, metres and fractions of the map, and finds the tiles a box
 * meets or that surround a tile. Boxes in degrees first become world fractions, which Span turns
 * into tile numbers; bounds take the opposite way through LngLatOfWorld. Fractions and rows grow
 * southwards, so north is the smaller value, unlike in degrees and metres. TileSetExtent gathers
 * tiles through Add, and its other methods read the rectangle and z range left there.
 */
#include "core/web_geometry.h"

#include <algorithm>
#include <cmath>

namespace quilt::core {
namespace {

// Tiles along one axis at z, an exact power of two, so dividing a tile number by it adds no
// rounding.
double Side(std::int32_t z) { return std::ldexp(1.0, z); }
using web_detail::Clamp;

// The first and last tile along one axis of a span of world fractions: edges
// on a tile edge take no tile beyond it, a span of no length its point's tile.
void Span(double first, double last, double side, std::int32_t& from, std::int32_t& to) {
  // With side 4, the span 0.25 to 0.5 gives a = 1 and b = ceil(just under 2) - 1 = 1: one tile,
  // not three.
  const double a = std::floor((first + kEdgeTolerance) * side);
  // The max serves a span of no length on a tile edge: 0.25 to 0.25 would give b = 0, before a =
  // 1.
  const double b = std::max(a, std::ceil((last - kEdgeTolerance) * side) - 1);
  // Clamping puts a span starting at fraction 1, where a equals side, into the last tile.
  from = static_cast<std::int32_t>(Clamp(a, side));
  to = static_cast<std::int32_t>(Clamp(b, side));
}

}  // namespace

LngLatBox BoundsOfTile(const WebTile& tile) {
  const double side = Side(tile.z);
  const auto x = static_cast<double>(tile.x), y = static_cast<double>(tile.y);
  const LngLat north_west = LngLatOfWorld(x / side, y / side);
  // The far corner is the near corner of the next tile, computed from the same fractions, so
  // adjoining tiles share identical edges.
  const LngLat south_east = LngLatOfWorld((x + 1) / side, (y + 1) / side);
  return LngLatBox{north_west.lng, south_east.lat, south_east.lng, north_west.lat};
}

MercatorBox MercatorBoundsOfTile(const WebTile& tile) {
  const double size = 2 * kHalfWorldMetres / Side(tile.z);
  const double left = static_cast<double>(tile.x) * size - kHalfWorldMetres;
  // Metres grow northwards while y grows southwards, hence the subtraction.
  const double top = kHalfWorldMetres - static_cast<double>(tile.y) * size;
  return MercatorBox{left, top - size, left + size, top};
}

TileRect TilesOfWorld(double west, double north, double east, double south, std::int32_t z) {
  const double side = Side(z);
  TileRect rect;
  Span(west, east, side, rect.first_column, rect.last_column);
  Span(north, south, side, rect.first_row, rect.last_row);
  return rect;
}

std::vector<TileRect> TilesOfBox(const LngLatBox& box, std::int32_t z) {
  const double north = WorldY(box.north), south = WorldY(box.south);
  if (box.west <= box.east)
    return {TilesOfWorld(WorldX(box.west), north, WorldX(box.east), south, z)};
  TileRect west = TilesOfWorld(WorldX(box.west), north, 1, south, z);
  const TileRect east = TilesOfWorld(0, north, WorldX(box.east), south, z);
  // At a coarse z the two parts share a column: then every column.
  if (east.last_column < west.first_column) return {west, east};
  // The west part already ends in the last column, so starting it at 0 covers the whole row
  // without listing a tile twice. West 10, east 5 at z 2 meets column 2 from both sides.
  west.first_column = 0;
  return {west};
}

std::optional<WebTile> ParentOf(const WebTile& tile) {
  if (tile.z <= 0) return std::nullopt;
  return WebTile{tile.z - 1, tile.x >> 1, tile.y >> 1};
}

std::vector<WebTile> ChildrenOf(const WebTile& tile) {
  const std::int32_t z = tile.z + 1;
  const std::int64_t x = tile.x * 2, y = tile.y * 2;
  return {{z, x, y}, {z, x + 1, y}, {z, x + 1, y + 1}, {z, x, y + 1}};
}

std::vector<WebTile> NeighborsOf(const WebTile& tile) {
  // The map's edges aren't joined: a corner tile has three neighbours from z 1 on, and the one
  // tile of z 0 has none.
  const auto side = static_cast<std::int64_t>(Side(tile.z));
  std::vector<WebTile> tiles;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      const std::int64_t x = tile.x + dx, y = tile.y + dy;
      if ((dx == 0 && dy == 0) || x < 0 || y < 0 || x >= side || y >= side) continue;
      tiles.push_back(WebTile{tile.z, x, y});
    }
  }
  return tiles;
}

// An empty key is also the right one for z 0, so it does not by itself tell that FromWeb refused
// the tile.
std::string QuadkeyOf(const WebTile& tile) {
  const auto index = FromWeb(tile);
  return index ? Quadkey(*index) : std::string();
}

std::optional<WebTile> WebTileOfQuadkey(std::string_view quadkey) {
  const auto index = TileOfQuadkey(quadkey);
  if (!index) return std::nullopt;
  return ToWeb(*index);
}

// A coarser tile only widens the z range, a deeper one replaces the rectangle, and one of the same
// z extends it. The order of the calls therefore does not change the result.
void TileSetExtent::Add(const WebTile& tile) {
  if (tile.z < max_z) {
    min_z = std::min(min_z, tile.z);
    return;
  }
  const double side = std::ldexp(1.0, tile.z);
  const double w = tile.x / side, n = tile.y / side;
  const double e = (tile.x + 1.0) / side, s = (tile.y + 1.0) / side;
  if (tile.z > max_z) {
    // The first tile sets min_z outright, as a minimum with the starting -1 would stay -1.
    min_z = max_z < 0 ? tile.z : std::min(min_z, tile.z);
    max_z = tile.z;
    west = w, north = n, east = e, south = s;
    return;
  }
  west = std::min(west, w);
  north = std::min(north, n);
  east = std::max(east, e);
  south = std::max(south, s);
}

// Needs at least one Add: the starting values, west 1 and east 0, give a box turned inside out.
LngLatBox TileSetExtent::Bounds() const {
  const LngLat north_west = LngLatOfWorld(west, north);
  const LngLat south_east = LngLatOfWorld(east, south);
  return LngLatBox{north_west.lng, south_east.lat, south_east.lng, north_west.lat};
}

LngLat TileSetExtent::Center() const {
  return LngLatOfWorld((west + east) / 2, (north + south) / 2);
}

std::int32_t TileSetExtent::ViewZ() const {
  // The longer side decides: three tiles of z 5 span 3/32, -log2 of that is about 3.4, and z 3
  // with tiles of 1/8 still holds them.
  const double span = std::max(east - west, south - north);
  // A tile of z spans 2^-z of the map.
  std::int32_t z = span > 0 ? static_cast<std::int32_t>(std::floor(-std::log2(span))) : max_z;
  // Add keeps min_z <= max_z, which std::clamp requires; with no tile yet the result is -1.
  return std::clamp(z, min_z, max_z);
}

}  // namespace quilt::core
