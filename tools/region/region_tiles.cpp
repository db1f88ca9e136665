/*
 * Answers tile by tile from whole rows of the cover, each computed once and then kept, even when
 * it is empty.
 */
#include "region/region_tiles.h"

#include <algorithm>

namespace quilt::tool {

bool RegionTiles::Takes(std::int32_t z, std::int64_t x, std::int64_t y) {
  if (z < 0 || z > 30 || y < 0 || y >= (std::int64_t{1} << z)) return false;
  // y is below 2^30, so it never reaches the bits of z.
  const std::uint64_t key = (static_cast<std::uint64_t>(z) << 32) | static_cast<std::uint64_t>(y);
  auto row = rows_.find(key);
  if (row == rows_.end()) {
    std::vector<core::TileRun> runs;
    cover_.Row(z, y, buffer_, runs);
    row = rows_.emplace(key, std::move(runs)).first;
  }
  const std::vector<core::TileRun>& runs = row->second;
  // The first run ending at x or east of it.
  const auto it =
      std::lower_bound(runs.begin(), runs.end(), x,
                       [](const core::TileRun& r, std::int64_t v) { return r.last_x < v; });
  // With runs 3-5 and 9-12, x = 7 finds 9-12, which starts too far east.
  return it != runs.end() && it->first_x <= x;
}

}  // namespace quilt::tool
