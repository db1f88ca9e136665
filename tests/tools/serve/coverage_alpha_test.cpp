// The alpha `render --transparent` and `window --transparent` give the
// library's pictures: opaque where the source holds the square's tile or a
// coarser ancestor's, clear where it holds neither and off the map, and the
// area filter's share of each on a seam. The colours stay as they were.
#include "serve/coverage_alpha.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace quilt::serve {
namespace {

// Holds the tiles listed, as (zoom level, column, row). Their bytes decode
// as no picture: the mosaic stops its fallback at a tile it finds whether or
// not it decodes, so coverage never looks at them.
class Listed final : public TileSource {
 public:
  explicit Listed(std::set<std::tuple<int, int64_t, int64_t>> tiles) : tiles_(std::move(tiles)) {}
  std::optional<TileBody> Get(const TileRequest& request) const override {
    if (request.kind != TileKind::kSatellite ||
        !tiles_.contains({request.tile.zoom, request.tile.column, request.tile.row}))
      return std::nullopt;
    TileBody body;
    body.bytes = "not a picture";
    return body;
  }
  std::optional<Extent> Coverage(TileKind) const override { return std::nullopt; }

 private:
  std::set<std::tuple<int, int64_t, int64_t>> tiles_;
};

constexpr std::uint32_t kColour = 0xFF123456u;

struct Probe {
  int x, y;
  std::uint32_t alpha;
};

TEST(CoverageAlphaTest, AlphaByWhatTheSourceHolds) {
  // Zoom level 2 is 2 x 2 tiles, 512 pixels a side; level 1 one tile.
  const std::set<std::tuple<int, int64_t, int64_t>> three = {{2, 0, 0}, {2, 1, 0}, {2, 0, 1}};
  struct Case {
    const char* what;
    std::set<std::tuple<int, int64_t, int64_t>> tiles;
    LevelWindow window;
    int width, height;
    std::vector<Probe> probes;
  } cases[] = {
      // Pixels as they are: the south-east tile missing, with no ancestor,
      // is clear to its first pixel; its neighbours are opaque to their last.
      {"one tile missing",
       three,
       {2, 0, 0, 512, 512},
       512,
       512,
       {{100, 100, 255},
        {300, 100, 255},
        {100, 300, 255},
        {255, 300, 255},
        {256, 300, 0},
        {300, 255, 255},
        {300, 256, 0},
        {511, 511, 0}}},
      // The level 1 tile covers every square of level 2 its own lack.
      {"ancestor fills in",
       {{1, 0, 0}, {2, 0, 0}},
       {2, 0, 0, 512, 512},
       512,
       512,
       {{100, 100, 255}, {300, 100, 255}, {300, 300, 255}}},
      // Halved, the seam at 256 falls between output pixels 127 and 128.
      {"halved",
       three,
       {2, 0, 0, 512, 512},
       256,
       256,
       {{127, 200, 255}, {128, 200, 0}, {200, 127, 255}, {200, 128, 0}}},
      // Three pixels to two: output pixel 0 takes source pixel 255 (held)
      // whole and half of 256 (missing), so 255 * 1 / 1.5 = 170; pixel 1
      // takes the other half of 256 and 257, both missing.
      {"seam shared", {{2, 0, 0}}, {2, 255, 0, 3, 2}, 2, 1, {{0, 0, 170}, {1, 0, 0}}},
      // Off the map's east edge (level 1's pixel 256 on) is clear, and its
      // seam shared the same way.
      {"off the map",
       {{1, 0, 0}},
       {1, 128, 0, 256, 256},
       256,
       256,
       {{0, 0, 255}, {127, 255, 255}, {128, 0, 0}, {255, 255, 0}}},
      {"off the map, seam shared", {{1, 0, 0}}, {1, 255, 0, 3, 1}, 2, 1, {{0, 0, 170}, {1, 0, 0}}},
  };
  for (const Case& c : cases) {
    const Listed source(c.tiles);
    std::vector<std::uint32_t> pixels(static_cast<size_t>(c.width) * c.height, kColour);
    ASSERT_TRUE(SetCoverageAlpha(source, TileKind::kSatellite, c.window, c.width, c.height,
                                 [&](int y) { return pixels.data() + y * c.width; }))
        << c.what;
    for (const Probe& p : c.probes)
      EXPECT_EQ(pixels[p.y * c.width + p.x] >> 24, p.alpha)
          << c.what << " at " << p.x << "," << p.y;
    for (const std::uint32_t pixel : pixels) ASSERT_EQ(pixel & 0xFFFFFFu, 0x123456u) << c.what;
  }
}

TEST(CoverageAlphaTest, AnEmptyWindowIsRefused) {
  const Listed source({});
  std::vector<std::uint32_t> pixels(4, kColour);
  EXPECT_FALSE(SetCoverageAlpha(source, TileKind::kSatellite, {2, 0, 0, 0, 2}, 2, 2,
                                [&](int y) { return pixels.data() + y * 2; }));
}

}  // namespace
}  // namespace quilt::serve
