// The web's geometry of quilt_bulk.h: loops over core/web_geometry, the
// functions `quilt geo` calls.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/web_geometry.h"
#include "quilt_bulk.h"
#include "quilt_bulk_loop.h"

using namespace quilt;

// The loops of one point's functions over arrays (QUILT_VECTOR_LOOP,
// quilt_bulk_loop.h).
namespace {

// Carries the results of core's tile functions into the plain C arrays of the header. The array
// forms work point by point, with element i of the inputs deciding element i of the outputs; the
// forms for one tile or box flatten what core returns into the caller's memory and return a count
// or a length. No state outlives a call, and no output's size is checked, so the caller must have
// room for the largest result.
int32_t Triples(const std::vector<core::WebTile>& found, int64_t* tiles) {
  for (const core::WebTile& t : found) {
    *tiles++ = t.x;
    *tiles++ = t.y;
    *tiles++ = t.z;
  }
  return static_cast<int32_t>(found.size());
}

}  // namespace

QUILT_VECTOR_LOOP void quilt_bulk_web_tile(const double* lng, const double* lat, const int32_t* z,
                                           size_t z_step, size_t count, int64_t* x, int64_t* y) {
  for (size_t i = 0; i < count; ++i) {
    // With z_step 0 the index stays 0, so one zoom level serves all points.
    const core::WebTile t = core::TileOfPoint({lng[i], lat[i]}, z[i * z_step]);
    x[i] = t.x;
    y[i] = t.y;
  }
}

QUILT_VECTOR_LOOP void quilt_bulk_web_xy(const double* lng, const double* lat, size_t count,
                                         double* x, double* y) {
  for (size_t i = 0; i < count; ++i) {
    const core::MercatorXY m = core::MercatorOf({lng[i], lat[i]});
    x[i] = m.x;
    y[i] = m.y;
  }
}

QUILT_VECTOR_LOOP size_t quilt_bulk_web_lnglat(const double* x, const double* y, size_t count,
                                               double* lng, double* lat) {
  // LngLatOfMercator in its steps, a block of points at a time.
  constexpr size_t kBlock = 1024;
  constexpr double kInf = __builtin_inf();
  double e[kBlock];
  size_t not_finite = 0;
  for (size_t start = 0; start < count; start += kBlock) {
    const size_t n = std::min(kBlock, count - start);
    // The exponentials of a whole block go into e first, so that each inner loop stays simple.
    // 2500 points run as blocks of 1024, 1024 and 452.
    for (size_t i = 0; i < n; ++i) e[i] = core::ExpOfNorthing(y[start + i]);
    for (size_t i = 0; i < n; ++i) {
      const double east = x[start + i], north = y[start + i];
      lat[start + i] = core::LatitudeOfExp(e[i]);
      lng[start + i] = core::LongitudeOfEasting(east);
      // A comparison with NaN is false, so this one test catches NaN and both infinities. The
      // single & evaluates both sides without a branch, and a point with two bad coordinates still
      // counts once.
      not_finite += !((std::fabs(east) < kInf) & (std::fabs(north) < kInf));
    }
  }
  return not_finite;
}

void quilt_bulk_web_bounds(const int64_t* x, const int64_t* y, const int32_t* z, size_t z_step,
                           size_t count, int32_t metres, double* edges) {
  for (size_t i = 0; i < count; ++i, edges += 4) {
    // WebTile takes z first, unlike the x, y, z order of the arguments and of the triples written
    // out.
    const core::WebTile t{z[i * z_step], x[i], y[i]};
    if (metres) {
      const core::MercatorBox b = core::MercatorBoundsOfTile(t);
      edges[0] = b.left, edges[1] = b.bottom, edges[2] = b.right, edges[3] = b.top;
    } else {
      const core::LngLatBox b = core::BoundsOfTile(t);
      edges[0] = b.west, edges[1] = b.south, edges[2] = b.east, edges[3] = b.north;
    }
  }
}

int32_t quilt_bulk_web_box_tiles(double west, double south, double east, double north, int32_t z,
                                 int32_t* rects) {
  const std::vector<core::TileRect> found = core::TilesOfBox({west, south, east, north}, z);
  for (const core::TileRect& r : found) {
    *rects++ = r.first_column;
    *rects++ = r.first_row;
    *rects++ = r.last_column;
    *rects++ = r.last_row;
  }
  return static_cast<int32_t>(found.size());
}

int32_t quilt_bulk_web_quadkey(int64_t x, int64_t y, int32_t z, char* key) {
  // Checked before anything is written: on -1, key is left as it was.
  if (!core::FromWeb({z, x, y})) return -1;
  const std::string text = core::QuadkeyOf({z, x, y});
  // Copies the NUL too: 30 digits at z 30 fill 31 bytes. The returned length leaves it out.
  std::memcpy(key, text.c_str(), text.size() + 1);
  return static_cast<int32_t>(text.size());
}

int32_t quilt_bulk_web_quadkey_tile(const char* key, size_t length, int64_t* tile) {
  const auto t = core::WebTileOfQuadkey(std::string_view(key, length));
  if (!t) return -1;
  tile[0] = t->x, tile[1] = t->y, tile[2] = t->z;
  return 0;
}

int32_t quilt_bulk_web_parent(int64_t x, int64_t y, int32_t z, int64_t* tiles) {
  const auto parent = core::ParentOf({z, x, y});
  return parent ? Triples({*parent}, tiles) : 0;
}

int32_t quilt_bulk_web_children(int64_t x, int64_t y, int32_t z, int64_t* tiles) {
  return Triples(core::ChildrenOf({z, x, y}), tiles);
}

int32_t quilt_bulk_web_neighbors(int64_t x, int64_t y, int32_t z, int64_t* tiles) {
  return Triples(core::NeighborsOf({z, x, y}), tiles);
}
