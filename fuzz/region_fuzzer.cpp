// Arbitrary bytes as the text of `--region FILE`: the parser refuses them
// with a reason or gives polygons of points within the ranges it promises;
// their cover is refused with a reason or gives, at every z of 0..8 and with
// or without a buffer, runs on the map of z, rows from the north, each row's
// from the west and apart, the buffered cover holding the plain one.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/region.h"
#include "core/tile_cover.h"

namespace {

std::set<std::pair<std::int64_t, std::int64_t>> Check(const quilt::core::TileCover& cover,
                                                      std::int32_t z, std::int64_t buffer) {
  const std::int64_t n = std::int64_t{1} << z;
  std::set<std::pair<std::int64_t, std::int64_t>> tiles;
  const std::vector<quilt::core::TileRun> runs = cover.Runs(z, buffer);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const quilt::core::TileRun& r = runs[i];
    if (r.z != z || r.y < 0 || r.y >= n || r.first_x < 0 || r.first_x > r.last_x || r.last_x >= n)
      std::abort();
    if (i > 0 &&
        (runs[i - 1].y > r.y || (runs[i - 1].y == r.y && runs[i - 1].last_x + 1 >= r.first_x)))
      std::abort();
    for (std::int64_t x = r.first_x; x <= r.last_x; ++x) tiles.insert({x, r.y});
  }
  return tiles;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const std::optional<quilt::core::Region> region = quilt::core::ParseRegion(text, why);
  if (!region) {
    if (why.empty()) std::abort();
    return 0;
  }
  for (const quilt::core::Polygon& polygon : region->polygons) {
    if (polygon.rings.empty()) std::abort();
    for (const quilt::core::Ring& ring : polygon.rings) {
      if (ring.size() < 3) std::abort();
      for (const quilt::core::LngLat& p : ring)
        if (!(p.lat >= -90 && p.lat <= 90 && p.lng >= -360 && p.lng <= 360)) std::abort();
    }
  }
  why.clear();
  const std::optional<quilt::core::TileCover> cover = quilt::core::TileCover::Of(*region, why);
  if (!cover) {
    if (why.empty()) std::abort();
    return 0;
  }
  for (std::int32_t z = 0; z <= 8; ++z) {
    const auto plain = Check(*cover, z, 0);
    const auto grown = Check(*cover, z, 3);
    for (const auto& tile : plain)
      if (grown.count(tile) == 0) std::abort();
  }
  return 0;
}
