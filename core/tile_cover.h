// The tiles of a region at z, found row by row without going through the
// region's bounding box: exactly the tiles whose open square meets the
// region's interior (a region touching a tile only along its edge or at a
// corner does not take it; a region of no area takes nothing).
//
// The region is worked in fractions of the map (WorldX, WorldY), each vertex
// taken to the nearest kCoverGrid of the map's width and height (under a
// micrometre at the equator), so that a corner given in degrees lies on the
// tile corner it names. Rings use the non-zero rule, each polygon (outline
// and holes) on its own, the region being the union of its polygons. A ring
// whose consecutive longitudes jump by more than 180 degrees crosses the
// antimeridian: it is unwrapped and its parts east of 180 fall on the
// western columns. A ring that would not close unwrapped (one drawn round a
// pole along -180 and 180) is taken as written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/region.h"

namespace quilt::core {

// 2^-46 of the map: every tile edge of z 0..46 lies on it.
inline constexpr int kCoverGridBits = 46;
// The widest buffer, in pixels of a z's 256-pixel tiles.
inline constexpr std::int64_t kMaxCoverBuffer = std::int64_t{1} << 20;

// Columns first..last (inclusive) of row y of z.
struct TileRun {
  std::int32_t z = 0, y = 0, first_x = 0, last_x = 0;
  std::int64_t Count() const { return std::int64_t{last_x} - first_x + 1; }
};

class TileCover {
 public:
  // Nothing, with `why` set, for a ring that spans more than the world's width.
  static std::optional<TileCover> Of(const Region& region, std::string& why);

  // The runs of row y of z (0..30), from the west, neither overlapping nor
  // touching. `buffer` pixels of z's 256-pixel tiles (0..kMaxCoverBuffer) widen every
  // tile by that much on each side before it is tested: the tiles of the
  // region grown by a square of 2 * buffer pixels, corners square too.
  void Row(std::int32_t z, std::int64_t y, std::int64_t buffer, std::vector<TileRun>& runs) const;
  // Every run of z, rows from the north.
  std::vector<TileRun> Runs(std::int32_t z, std::int64_t buffer) const;
  // The rows of z the region can reach (first > last when none).
  void Rows(std::int32_t z, std::int64_t buffer, std::int64_t& first, std::int64_t& last) const;

  bool Empty() const { return edges_.empty(); }

  // An edge in grid units, top (smaller y) first; `dir` +1 when the ring runs
  // top to bottom. Horizontal edges add nothing to a row's interior.
  struct Edge {
    std::int64_t tx, ty, bx, by;
    int dir;
    std::uint32_t polygon;
  };

 private:
  std::vector<Edge> edges_;  // polygon by polygon
  std::int64_t top_ = 0, bottom_ = -1;
  // Edges by bands of grid rows, for the edges a row band meets.
  std::int64_t bucket_height_ = 1;
  std::vector<std::vector<std::uint32_t>> buckets_;
  std::vector<std::uint32_t> long_edges_;  // edges across many buckets

  void Candidates(std::int64_t y0, std::int64_t y1, std::vector<std::uint32_t>& out) const;
};

}  // namespace quilt::core
