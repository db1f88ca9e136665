// The compositor's decoded-tile cache and its reduced decoding: a window
// drawn from kept tiles is the window drawn without them, a tile replaced
// in the store is drawn anew, and a window drawn from tiles decoded 2, 4 or
// 8 times smaller stays within a stated tolerance of the exact one. And
// the maps' PNGs read back as their pixels.
#include "serve/compose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/tile_name.h"
#include "platform/jpeg.h"
#include "serve/decoded_tiles.h"
#include "serve/picture.h"
#include "support/scratch.h"

namespace quilt::serve {
namespace {

constexpr int kZoom = 3;  // 4 x 4 tiles, 1024 pixels a side
constexpr int kWorld = 1024;
constexpr int kSide = 256;

// A tile of a gradient over the whole map: red and green rise by one level
// every 8 pixels east and south (0..127), blue is flat. Smooth at every
// scale, and any tile drawn in another's place shows as a jump of 32 levels.
std::string GradientTile(int column, int row, int blue) {
  std::vector<std::uint8_t> rgb(kSide * kSide * 3);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      std::uint8_t* p = &rgb[3 * (y * kSide + x)];
      p[0] = static_cast<std::uint8_t>((column * kSide + x) / 8);
      p[1] = static_cast<std::uint8_t>((row * kSide + y) / 8);
      p[2] = static_cast<std::uint8_t>(blue);
    }
  std::string jpeg;
  EXPECT_TRUE(platform::EncodeJpeg(rgb, kSide, kSide, 95, platform::Chroma::kFull, jpeg));
  return jpeg;
}

// Writes through a new file renamed over the old, as tools replace tiles.
void WriteTile(const std::string& root, int column, int row, int blue) {
  const std::string folder = root + "/" + std::to_string(kZoom);
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/" + core::BlockName(column, row, kZoom) + ".jpg";
  ASSERT_TRUE(testing::WriteFile(path + ".new", GradientTile(column, row, blue)));
  std::filesystem::rename(path + ".new", path);
}

class ComposeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int row = 0; row < 4; ++row)
      for (int column = 0; column < 4; ++column) WriteTile(root_, column, row, 128);
    source_ = MakeStoreSource(root_);
  }

  // A window of width x height pixels whose corner is global pixel (x, y)
  // of the zoom level, `ratio` of its pixels to one of the window's.
  static MapWindow Window(int x, int y, int width, int height, int ratio) {
    return {static_cast<double>(x) / kWorld,
            static_cast<double>(y) / kWorld,
            static_cast<double>(x + width * ratio) / kWorld,
            static_cast<double>(y + height * ratio) / kWorld,
            width,
            height};
  }

  platform::DecodedPicture Compose(const MapWindow& window, ComposeOptions options) const {
    platform::DecodedPicture picture;
    picture.width = window.width;
    picture.height = window.height;
    picture.pixels.assign(static_cast<size_t>(window.width) * window.height, 0xFF000000u);
    options.zoom = kZoom;
    ComposeLayer(*source_, TileKind::kSatellite, window, 0xFFFFFF, picture, options);
    return picture;
  }

  testing::ScratchDir dir_{"quilt-compose-test"};
  const std::string root_ = dir_.path() + "/store";
  std::unique_ptr<TileSource> source_;
};

int Channel(std::uint32_t pixel, int shift) { return static_cast<int>((pixel >> shift) & 255); }

TEST_F(ComposeTest, KeptTilesDrawTheSamePixels) {
  // Ratios 1 and 3 exactly, and 4 reduced: the kept tiles are the same
  // pictures, so the second composition (all from the cache) is identical.
  for (const auto& [ratio, reduce] : {std::pair{1, false}, {3, false}, {4, true}}) {
    SCOPED_TRACE(ratio);
    const MapWindow window = Window(37, 53, 200, 150, ratio);
    DecodedTiles kept(std::size_t{64} << 20);
    const platform::DecodedPicture alone = Compose(window, {0, reduce, nullptr});
    const platform::DecodedPicture first = Compose(window, {0, reduce, &kept});
    const std::size_t bytes = kept.Bytes();
    EXPECT_GT(bytes, 0u);
    const platform::DecodedPicture second = Compose(window, {0, reduce, &kept});
    EXPECT_EQ(kept.Bytes(), bytes);  // nothing decoded again
    EXPECT_EQ(first.pixels, alone.pixels);
    EXPECT_EQ(second.pixels, alone.pixels);
  }
}

TEST_F(ComposeTest, AReplacedTileIsDrawnAnew) {
  DecodedTiles kept(std::size_t{64} << 20);
  const MapWindow window = Window(0, 0, 512, 512, 1);  // tiles (0..1, 0..1)
  const int before = Channel(Compose(window, {0, false, &kept}).pixels[100 * 512 + 100], 0);
  EXPECT_NEAR(before, 128, 3);
  WriteTile(root_, 0, 0, 20);
  // Pixel (100, 100) is tile (0, 0)'s: its new blue, within JPEG's rounding
  // of a gradient at quality 95.
  const platform::DecodedPicture after = Compose(window, {0, false, &kept});
  EXPECT_NEAR(Channel(after.pixels[100 * 512 + 100], 0), 20, 3);
  EXPECT_NEAR(Channel(after.pixels[100 * 512 + 300], 0), 128, 3);  // tile (1, 0), unchanged
}

TEST_F(ComposeTest, ReducedDecodingStaysCloseToTheExactWindow) {
  // Tolerance, per channel: the gradient's slope is 1/8 level a pixel, and
  // the reduced window's edges move by at most half a reduced pixel (4
  // pixels at 8), half a level; each side's JPEG round trip at quality 95
  // errs by about a level on so smooth a picture, and the scaled inverse
  // DCT rounds once more: 3 levels in all, far below the 32 of a misplaced
  // tile. The mean error stays under a level.
  for (const int ratio : {2, 3, 4, 8}) {
    SCOPED_TRACE(ratio);
    // 960 x 720 pixels of the zoom level from (37, 53); at 3 the window's
    // edge is a third of a pixel off the grid.
    const MapWindow window{37.0 / kWorld,  53.0 / kWorld, 997.0 / kWorld,
                           773.0 / kWorld, 960 / ratio,   720 / ratio};
    DecodedTiles kept_exact(std::size_t{64} << 20), kept_reduced(std::size_t{64} << 20);
    const platform::DecodedPicture exact = Compose(window, {0, false, &kept_exact});
    const platform::DecodedPicture reduced = Compose(window, {0, true, &kept_reduced});
    // The tiles were decoded smaller: at least 4 times fewer bytes kept.
    EXPECT_LT(kept_reduced.Bytes() * 3, kept_exact.Bytes());
    int worst = 0;
    double total = 0;
    for (size_t i = 0; i < exact.pixels.size(); ++i)
      for (const int shift : {0, 8, 16}) {
        const int d = std::abs(Channel(exact.pixels[i], shift) - Channel(reduced.pixels[i], shift));
        worst = std::max(worst, d);
        total += d;
      }
    EXPECT_LE(worst, 3);
    EXPECT_LT(total / (exact.pixels.size() * 3), 1.0);
  }
}

TEST_F(ComposeTest, ThreadsShareASmallCache) {
  // Room for one tile in each of the cache's 16 shards: the 16 tiles share
  // some shards, so threads evict each other's tiles while drawing, and
  // each still draws the window as drawn alone.
  const std::size_t capacity = 16 * (kSide * kSide * 4 + 256);
  DecodedTiles kept(capacity);
  const MapWindow windows[] = {Window(0, 0, 300, 300, 3), Window(100, 40, 256, 256, 2),
                               Window(500, 500, 500, 500, 1), Window(3, 700, 160, 80, 4)};
  std::vector<platform::DecodedPicture> alone;
  for (const MapWindow& w : windows) alone.push_back(Compose(w, {0, false, nullptr}));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        const int w = (t + i) % 4;
        if (Compose(windows[w], {0, false, &kept}).pixels != alone[w].pixels) ++mismatches[t];
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  EXPECT_GT(kept.Bytes(), 0u);
  EXPECT_LE(kept.Bytes(), capacity);
}

TEST(EncodePictureTest, PngMapsReadBackAsTheirPixels) {
  // libpng's reader is the oracle: every pixel back, alpha kept or dropped
  // (then read as opaque), across rows that differ (the Up filter) and odd sizes.
  for (const auto& [width, height, alpha] :
       {std::tuple{1, 1, false}, {37, 5, false}, {37, 5, true}, {256, 3, true}}) {
    platform::DecodedPicture picture;
    picture.width = width;
    picture.height = height;
    for (int i = 0; i < width * height; ++i)
      picture.pixels.push_back(static_cast<std::uint32_t>(i) * 2654435761u);
    std::string png;
    ASSERT_TRUE(EncodePicture(picture, MapFormat::kPng, alpha, png));
    platform::DecodedPicture back;
    ASSERT_TRUE(DecodeTile(std::as_bytes(std::span(png.data(), png.size())), back));
    ASSERT_EQ(back.width, width);
    ASSERT_EQ(back.height, height);
    for (size_t i = 0; i < picture.pixels.size(); ++i) {
      const std::uint32_t expected = alpha ? picture.pixels[i] : picture.pixels[i] | 0xFF000000u;
      ASSERT_EQ(back.pixels[i], expected) << i;
    }
  }
}

}  // namespace
}  // namespace quilt::serve
