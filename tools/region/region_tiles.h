// Whether a region takes a tile, for commands that go through tiles they did
// not choose (a cache's, a store's): the cover's rows, kept as they are asked for.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/tile_cover.h"

namespace quilt::tool {

class RegionTiles {
 public:
  RegionTiles(core::TileCover cover, std::int64_t buffer)
      : cover_(std::move(cover)), buffer_(buffer) {}

  // The tile of the web's z (0..30).
  bool Takes(std::int32_t z, std::int64_t x, std::int64_t y);

  const core::TileCover& Cover() const { return cover_; }
  std::int64_t Buffer() const { return buffer_; }

 private:
  core::TileCover cover_;
  std::int64_t buffer_;
  std::unordered_map<std::uint64_t, std::vector<core::TileRun>> rows_;
};

}  // namespace quilt::tool
