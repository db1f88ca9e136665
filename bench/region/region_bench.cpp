// The cover of a country-sized outline (a Koch snowflake of 6144 vertices on
// a hexagon, about 9 degrees across, centred on 10 E 50 N) at z 12-16, beside
// listing every tile of its bounding box at the same z: ms per call, and the
// tiles each gives (counters).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "core/tile_cover.h"
#include "core/web_geometry.h"

namespace {

using namespace quilt::core;

Region Snowflake() {
  const double pi = 3.14159265358979323846;
  const double cx = WorldX(10), cy = WorldY(50), radius = 0.0125;
  std::vector<std::pair<double, double>> ring;
  for (int i = 0; i < 6; ++i)
    ring.emplace_back(cx + radius * std::cos(i * pi / 3), cy + radius * std::sin(i * pi / 3));
  // Each edge becomes four, the bump outwards (the ring runs counter-clockwise
  // with y from the north, so outwards is to the right of each edge).
  for (int order = 0; order < 5; ++order) {
    std::vector<std::pair<double, double>> next;
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const auto [ax, ay] = ring[i];
      const auto [bx, by] = ring[(i + 1) % ring.size()];
      const double dx = (bx - ax) / 3, dy = (by - ay) / 3, h = std::sqrt(3.0) / 2;
      const double px = ax + dx, py = ay + dy, qx = ax + 2 * dx, qy = ay + 2 * dy;
      next.emplace_back(ax, ay);
      next.emplace_back(px, py);
      next.emplace_back((px + qx) / 2 + h * dy, (py + qy) / 2 - h * dx);
      next.emplace_back(qx, qy);
    }
    ring = std::move(next);
  }
  Ring degrees;
  for (const auto& [x, y] : ring) degrees.push_back(LngLatOfWorld(x, y));
  return Region{{Polygon{{degrees}}}};
}

LngLatBox BoxOf(const Region& region) {
  LngLatBox box{180, 90, -180, -90};
  for (const LngLat& p : region.polygons[0].rings[0]) {
    box.west = std::fmin(box.west, p.lng);
    box.east = std::fmax(box.east, p.lng);
    box.south = std::fmin(box.south, p.lat);
    box.north = std::fmax(box.north, p.lat);
  }
  return box;
}

const Region& Outline() {
  static const Region region = Snowflake();
  return region;
}

void BM_Cover(benchmark::State& state) {
  std::string why;
  const TileCover cover = *TileCover::Of(Outline(), why);
  const auto z = static_cast<std::int32_t>(state.range(0));
  std::int64_t tiles = 0, runs = 0;
  for (auto _ : state) {
    const std::vector<TileRun> result = cover.Runs(z, 0);
    benchmark::DoNotOptimize(result.data());
    tiles = runs = 0;
    for (const TileRun& run : result) tiles += run.Count();
    runs = static_cast<std::int64_t>(result.size());
  }
  state.counters["tiles"] = static_cast<double>(tiles);
  state.counters["runs"] = static_cast<double>(runs);
}

void BM_BoxList(benchmark::State& state) {
  const LngLatBox box = BoxOf(Outline());
  const auto z = static_cast<std::int32_t>(state.range(0));
  std::int64_t tiles = 0;
  for (auto _ : state) {
    std::vector<WebTile> list;
    for (const TileRect& r : TilesOfBox(box, z))
      for (std::int64_t y = r.first_row; y <= r.last_row; ++y)
        for (std::int64_t x = r.first_column; x <= r.last_column; ++x) list.push_back({z, x, y});
    benchmark::DoNotOptimize(list.data());
    tiles = static_cast<std::int64_t>(list.size());
  }
  state.counters["tiles"] = static_cast<double>(tiles);
}

BENCHMARK(BM_Cover)->DenseRange(12, 16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoxList)->DenseRange(12, 16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
