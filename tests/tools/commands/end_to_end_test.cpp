// The whole job through the tool: `quilt serve --synthetic` on an ephemeral
// port, `quilt fetch` through it as the proxy (the requests keep the
// library's default addresses), `quilt pack`, `quilt render` and
// `quilt window`, and the pictures checked against the synthetic colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/tile_store.h"
#include "quilt/quilt.h"
#include "serve/synthetic_tile.h"
#include "support/process.h"
#include "support/scratch.h"
#include "tools/image_util.h"

namespace quilt::test {
namespace {

Outcome Quilt(std::vector<std::string> args) {
  args.insert(args.begin(), QUILT_TOOL_PATH);
  return Run(args);
}

// Whether pixel (x, y) of a synthetic tile is plain fill, far enough from the
// grid lines, the border and the label band that JPEG ringing and chroma
// subsampling (16 x 16 blocks) stay small.
bool Plain(int x, int y) {
  const int cx = x % 32, cy = y % 32;
  return cx >= 10 && cx <= 22 && cy >= 10 && cy <= 22 && x >= 16 && x < 240 && y >= 16 && y < 240 &&
         (y < 64 || y >= 192);
}

// Checks every plain pixel of a sampling grid of the image whose pixel (i, j)
// shows global pixel (x0 + i, y0 + j) of zoom level zoom. Returns the number
// of pixels checked.
int CheckColours(const Image& image, int zoom, int64_t x0, int64_t y0, int tolerance) {
  int checked = 0;
  for (int j = 0; j < image.height; j += 7) {
    for (int i = 0; i < image.width; i += 7) {
      const int64_t gx = x0 + i, gy = y0 + j;
      if (!Plain(static_cast<int>(gx % 256), static_cast<int>(gy % 256))) continue;
      const serve::Rgb c = serve::SyntheticColor(zoom, gx / 256, gy / 256);
      const uint8_t* p = image.At(i, j);
      EXPECT_NEAR(p[0], c.red, tolerance) << "pixel " << i << "," << j;
      EXPECT_NEAR(p[1], c.green, tolerance) << "pixel " << i << "," << j;
      EXPECT_NEAR(p[2], c.blue, tolerance) << "pixel " << i << "," << j;
      ++checked;
    }
  }
  return checked;
}

// JPEG at quality 85 keeps flat areas within a few steps.
constexpr int kJpegTolerance = 8;

TEST(EndToEndTest, ServeFetchPackRenderWindow) {
  const testing::ScratchDir scratch("quilt-e2e-test");
  const std::string& dir = scratch.path();
  const std::string store = dir + "/store", cache = dir + "/tiles.qcf";

  Background server({QUILT_TOOL_PATH, "serve", "--synthetic", "--listen", "127.0.0.1:0"});
  const std::string line = server.ReadLine();
  const int port = PortOf(line);
  ASSERT_GT(port, 0) << line;
  const std::string proxy = "127.0.0.1:" + std::to_string(port);

  // The region of latitudes 50 to 40, longitudes 0 to 30, over zoom levels 1
  // to 5: the tool's z 0 to 4.
  const Outcome fetch = Quilt({"fetch", "--store", store, "--bbox", "50,0,40,30", "--zoom", "0-4",
                               "--proxy", proxy, "--version", "7"});
  ASSERT_EQ(fetch.exit_code, 0) << fetch.out << fetch.err;
  EXPECT_NE(fetch.out.find(" 0 present, "), std::string::npos) << fetch.out;
  EXPECT_NE(fetch.out.find(" 0 failed"), std::string::npos) << fetch.out;
  const Outcome again =
      Quilt({"fetch", "--store", store, "--bbox", "50,0,40,30", "--zoom", "0-4", "--proxy", proxy});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_NE(again.out.find(" 0 downloaded, 0 failed"), std::string::npos) << again.out;

  // Map tiles are PNG, drawn without loss.
  const Outcome map = Quilt({"fetch", "--store", store, "--kind", "map", "--tiles", "1,2,1,2",
                             "--zoom", "2", "--proxy", proxy});
  ASSERT_EQ(map.exit_code, 0) << map.err;
  char name[8] = {};
  _GetBlockName(1, 2, 3, name);
  Image map_tile;
  ASSERT_TRUE(ReadPngFile(store + "/3/" + name + ".png", map_tile));
  EXPECT_GT(CheckColours(map_tile, 3, 256, 512, 0), 40);

  const Outcome pack = Quilt({"pack", store, cache});
  ASSERT_EQ(pack.exit_code, 0) << pack.err;

  // The tiles of the region at zoom level 5.
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0, c0 = 0, r0 = 0, c1 = 0, r1 = 0, ox = 0, oy = 0;
  _GetBitmapCoord(&x0, &y0, 50.0f, 0.0f, 5);
  _GetBitmapCoord(&x1, &y1, 40.0f, 30.0f, 5);
  _GetBlockNum(&c0, &r0, &ox, &oy, x0, y0, 5);
  _GetBlockNum(&c1, &r1, &ox, &oy, x1, y1, 5);
  const std::string tiles = std::to_string(c0) + "," + std::to_string(r0) + "," +
                            std::to_string(c1) + "," + std::to_string(r1);
  for (const char* source : {"--cache", "--store"}) {
    const std::string png = dir + "/render.png";
    const Outcome render =
        Quilt({"render", source, std::string(source) == "--cache" ? cache : store, "-z", "4",
               "--tiles", tiles, "-o", png});
    ASSERT_EQ(render.exit_code, 0) << render.err;
    Image image;
    ASSERT_TRUE(ReadPngFile(png, image));
    EXPECT_EQ(image.width, (c1 - c0 + 1) * 256);
    EXPECT_EQ(image.height, (r1 - r0 + 1) * 256);
    EXPECT_GT(CheckColours(image, 5, int64_t{c0} * 256, int64_t{r0} * 256, kJpegTolerance), 100)
        << source;
  }

  // A window at the zoom level's own resolution: its pixel (0, 0) is the
  // point's global pixel.
  const std::string window = dir + "/window.png";
  const Outcome drawn = Quilt({"window", "--cache", cache, "--lat", "49", "--lon", "2", "-W", "300",
                               "-H", "200", "-z", "4", "-o", window});
  ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
  Image image;
  ASSERT_TRUE(ReadPngFile(window, image));
  EXPECT_EQ(image.width, 300);
  EXPECT_EQ(image.height, 200);
  int32_t wx = 0, wy = 0;
  _GetBitmapCoord(&wx, &wy, 49.0f, 2.0f, 5);
  EXPECT_GT(CheckColours(image, 5, wx, wy, kJpegTolerance), 40);

  // Every --png-level holds the same pixels as the default's; level 0 stores
  // the rows whole: at least 200 rows of a filter byte and 300 x 3 bytes.
  for (int level = 0; level <= 9; ++level) {
    const std::string at_level = dir + "/window" + std::to_string(level) + ".png";
    const Outcome saved =
        Quilt({"window", "--cache", cache, "--lat", "49", "--lon", "2", "-W", "300", "-H", "200",
               "-z", "4", "-o", at_level, "--png-level", std::to_string(level)});
    ASSERT_EQ(saved.exit_code, 0) << level << saved.err;
    Image decoded;
    ASSERT_TRUE(ReadPngFile(at_level, decoded)) << level;
    EXPECT_EQ(decoded.width, image.width) << level;
    EXPECT_EQ(decoded.height, image.height) << level;
    EXPECT_TRUE(decoded.rgb == image.rgb) << level;
    if (level == 0) {
      EXPECT_GE(std::filesystem::file_size(at_level), 200u * (1 + 300 * 3));
    }
  }

  // Windows 2, 3 and 4 times coarser than z 4 from the corner of tile (8, 6):
  // by default the tiles are decoded smaller, with --exact as the library
  // draws them. The synthetic tiles' fills have no detail, so they decode
  // to the same colour at any scale; the two differ only along the grid
  // lines and text, where the scaled inverse DCT smooths what the area
  // filter would average: under 2 levels on the whole (they cover less than
  // a fifth of the window), 2.5 at ratio 3, which decodes at half size and
  // filters by 1.5, blurring the most.
  float corner_lat = 0, corner_lon = 0;
  _GetAngleCoord(&corner_lat, &corner_lon, 8 * 256, 6 * 256, 5);
  _GetBitmapCoord(&wx, &wy, corner_lat, corner_lon, 5);
  ASSERT_EQ(wx, 8 * 256);
  ASSERT_EQ(wy, 6 * 256);
  char lat_text[32], lon_text[32];
  std::snprintf(lat_text, sizeof lat_text, "%.9g", corner_lat);
  std::snprintf(lon_text, sizeof lon_text, "%.9g", corner_lon);
  const int32_t native = _GetDiscret(corner_lat, corner_lon, 5);
  for (const auto& [ratio, mean_limit] : {std::pair{2, 2.0}, {3, 2.5}, {4, 2.0}}) {
    SCOPED_TRACE(ratio);
    Image drawn_at[2];
    for (const bool exact : {false, true}) {
      std::vector<std::string> args = {"window",
                                       "--cache",
                                       cache,
                                       "--lat",
                                       lat_text,
                                       "--lon",
                                       lon_text,
                                       "-W",
                                       "100",
                                       "-H",
                                       "60",
                                       "-z",
                                       "4",
                                       "-r",
                                       std::to_string(native * ratio),
                                       "-o",
                                       dir + "/coarse.png"};
      if (exact) args.push_back("--exact");
      const Outcome coarse = Quilt(args);
      ASSERT_EQ(coarse.exit_code, 0) << coarse.err;
      ASSERT_TRUE(ReadPngFile(dir + "/coarse.png", drawn_at[exact]));
    }
    ASSERT_EQ(drawn_at[0].width, 100);
    ASSERT_EQ(drawn_at[0].height, 60);
    ASSERT_EQ(drawn_at[0].rgb.size(), drawn_at[1].rgb.size());
    double total = 0;
    for (size_t i = 0; i < drawn_at[0].rgb.size(); ++i)
      total += std::abs(int{drawn_at[0].rgb[i]} - int{drawn_at[1].rgb[i]});
    EXPECT_LT(total / static_cast<double>(drawn_at[0].rgb.size()), mean_limit);
    // Not the exact pixels: the preview was drawn.
    EXPECT_FALSE(drawn_at[0].rgb == drawn_at[1].rgb);
  }

  EXPECT_EQ(server.Stop(), 0);
}

// Whether two pictures show the same colours wherever the first isn't clear
// (its clear pixels' colours don't survive the decoder's premultiplying).
bool SameColours(const Image& clear, const Image& plain) {
  if (clear.width != plain.width || clear.height != plain.height) return false;
  for (int y = 0; y < clear.height; ++y)
    for (int x = 0; x < clear.width; ++x)
      if (clear.AlphaAt(x, y) != 0 &&
          !std::equal(clear.At(x, y), clear.At(x, y) + 3, plain.At(x, y)))
        return false;
  return true;
}

// --transparent: alpha 0 over the square of a tile the store lacks, with no
// ancestor to fill it, and off the map's east edge; 255 elsewhere, and the
// colours those of the picture drawn without it.
TEST(EndToEndTest, TransparentWhereNoTileCovers) {
  const testing::ScratchDir scratch("quilt-e2e-clear-test");
  const std::string& dir = scratch.path();
  const std::string store = dir + "/store", cache = dir + "/tiles.qcf";
  // Zoom level 2 (z 1) but its south-east tile, and no level 1 tile.
  for (const auto& [column, row] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 1}}) {
    char name[8] = {};
    _GetBlockName(column, row, 2, name);
    const std::string path = core::TilePath(store, 2, name, core::kSatelliteExtension);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    const std::string jpeg = serve::SyntheticJpeg({2, column, row, name}, "");
    ASSERT_EQ(std::fwrite(jpeg.data(), 1, jpeg.size(), file), jpeg.size());
    std::fclose(file);
  }
  serve::ReleaseDrawingCaches();  // fontconfig's, which the leak check would count
  ASSERT_EQ(Quilt({"pack", store, cache}).exit_code, 0);
  int32_t wx = 0, wy = 0;
  _GetBitmapCoord(&wx, &wy, 85.0f, 179.5f, 2);
  ASSERT_GT(wx + 64, 512);  // the window reaches off the map
  ASSERT_EQ(wx % 2, 1);     // and at half resolution a pixel straddles its edge
  ASSERT_LT(wy + 32, 256);  // within the north row of tiles
  for (const auto& [option, path] : {std::pair{"--store", store}, std::pair{"--cache", cache}}) {
    Image drawn[2];
    for (const bool clear : {false, true}) {
      std::vector<std::string> args = {
          "render", option, path, "-z", "1", "--tiles", "0,0,1,1", "-o", dir + "/render.png"};
      if (clear) args.push_back("--transparent");
      const Outcome render = Quilt(args);
      ASSERT_EQ(render.exit_code, 0) << render.err;
      ASSERT_TRUE(ReadPngFile(dir + "/render.png", drawn[clear]));
    }
    ASSERT_EQ(drawn[1].width, 512);
    ASSERT_EQ(drawn[1].height, 512);
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 512; ++x) {
        ASSERT_EQ(drawn[0].AlphaAt(x, y), 255) << option << " " << x << "," << y;
        ASSERT_EQ(drawn[1].AlphaAt(x, y), x >= 256 && y >= 256 ? 0 : 255)
            << option << " " << x << "," << y;
      }
    EXPECT_TRUE(SameColours(drawn[1], drawn[0])) << option;

    // At the level's own resolution the window is its pixels as they are.
    for (const bool clear : {false, true}) {
      std::vector<std::string> args = {"window", option,  path, "--lat", "85",
                                       "--lon",  "179.5", "-W", "64",    "-H",
                                       "32",     "-z",    "1",  "-o",    dir + "/window.png"};
      if (clear) args.push_back("--transparent");
      const Outcome window = Quilt(args);
      ASSERT_EQ(window.exit_code, 0) << window.err;
      ASSERT_TRUE(ReadPngFile(dir + "/window.png", drawn[clear]));
    }
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 64; ++x)
        ASSERT_EQ(drawn[1].AlphaAt(x, y), wx + x < 512 ? 255 : 0) << option << " " << x << "," << y;
    EXPECT_TRUE(SameColours(drawn[1], drawn[0])) << option;

    // At twice the level's resolution each pixel averages 2 x 2 of the
    // level's: clear from the first pair off the map, a pair across the edge
    // half covered. The preview (without --exact) has the same alpha, from
    // the exact window's ground.
    const int32_t native = _GetDiscret(85.0f, 179.5f, 2);
    for (const bool exact : {false, true}) {
      std::vector<std::string> args = {"window",
                                       option,
                                       path,
                                       "--lat",
                                       "85",
                                       "--lon",
                                       "179.5",
                                       "-W",
                                       "32",
                                       "-H",
                                       "16",
                                       "-z",
                                       "1",
                                       "-r",
                                       std::to_string(2 * native),
                                       "--transparent",
                                       "-o",
                                       dir + "/half.png"};
      if (exact) args.push_back("--exact");
      const Outcome half = Quilt(args);
      ASSERT_EQ(half.exit_code, 0) << half.err;
      Image image;
      ASSERT_TRUE(ReadPngFile(dir + "/half.png", image));
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) {
          const int64_t first = wx + 2 * x;  // the pair's first pixel of the level
          const int alpha = image.AlphaAt(x, y);
          if (first + 1 < 512) {
            ASSERT_EQ(alpha, 255) << option << exact << " " << x << "," << y;
          } else if (first >= 512) {
            ASSERT_EQ(alpha, 0) << option << exact << " " << x << "," << y;
          } else {
            ASSERT_NEAR(alpha, 128, 1) << option << exact << " " << x << "," << y;
          }
        }
    }
  }
}

}  // namespace
}  // namespace quilt::test
