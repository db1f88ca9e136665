// The tiles a fetch goes through: rectangles of zoom levels, the runs of a
// region's cover, or a list read from a file, cut to one of N disjoint parts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/tile_cover.h"
#include "core/tile_name.h"
#include "core/tile_rect.h"

namespace quilt::tool {

// Rectangles of tiles are clipped to the map of their zoom level.
using core::TileRect;

// Part `index` (1-based) of `count`.
struct Shard {
  uint64_t index = 1;
  uint64_t count = 1;
};

inline constexpr uint64_t kMaxShards = uint64_t{1} << 30;

// "I/N" with 1 <= I <= N <= kMaxShards; or a bare "N", whose part is
// `completion_index` + 1: the 0-based index a Kubernetes indexed job sets in
// JOB_COMPLETION_INDEX (null when it is unset). Throws std::invalid_argument
// saying what is wrong.
Shard ParseShard(const std::string& text, const char* completion_index = nullptr);

class TilePlan {
 public:
  // Rows from the north, each from the west, zoom level after zoom level.
  static TilePlan OfRects(std::vector<std::pair<int32_t, TileRect>> rects);
  // Runs of a row each (a region's cover, the web's z), in the order given:
  // a run costs as much as a rectangle, whatever its tiles.
  static TilePlan OfRuns(const std::vector<core::TileRun>& runs);
  // In the order given.
  static TilePlan OfTiles(std::vector<core::TileIndex> tiles);

  // Keeps only the part of the shard: consecutive tiles, the parts' sizes
  // differing by one at most, so neighbours mostly stay in one part.
  void Cut(const Shard& shard);

  uint64_t Size() const { return end_ - begin_; }
  core::TileIndex At(uint64_t i) const;
  // The tiles of each zoom level.
  std::map<int32_t, uint64_t> PerZoom() const;
  std::vector<int32_t> Zooms() const;

 private:
  std::vector<std::pair<int32_t, TileRect>> rects_;
  std::vector<uint64_t> starts_;  // the index of each rectangle's first tile
  std::vector<core::TileIndex> tiles_;
  bool listed_ = false;
  uint64_t begin_ = 0, end_ = 0;
};

// A tile list file: one tile a line, "Z X Y" (the web's z, from 0) or a tile
// name; blank lines and anything after "#" are ignored. Throws
// std::runtime_error naming the file and line of anything else, or a tile
// off the map, or a z outside 0..max_z. The tiles come back in Quilt's zoom
// levels (z + 1).
std::vector<core::TileIndex> ReadTileList(const std::string& path, int32_t max_z);

// The line ReadTileList reads back, with `comment` after a "#" when not empty.
std::string TileListLine(const core::TileIndex& tile, const std::string& comment);

}  // namespace quilt::tool
