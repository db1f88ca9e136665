// Tiles cut from rasters that the test writes with GDAL, checked against
// where the Mercator formulas put each pixel; and `quilt tile` on one of them.
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/limits.h"
#include "core/tile_name.h"
#include "raster/raster_source.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/scratch.h"
#include "tools/image_util.h"

namespace quilt::raster {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kHalfWorld = 20037508.342789244;

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

using PixelFn = std::function<Rgb(int x, int y)>;

struct RasterSpec {
  int width = 0;
  int height = 0;
  int bands = 3;
  GDALDataType type = GDT_Byte;
  std::optional<std::vector<double>> transform;  // none: no georeferencing
  int epsg = 4326;
};

void WriteRaster(const std::string& path, const RasterSpec& spec, const PixelFn& pixel) {
  GDALAllRegister();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), spec.width, spec.height,
                               spec.bands, spec.type, nullptr);
  ASSERT_NE(ds, nullptr) << path;
  if (spec.transform) {
    std::vector<double> t = *spec.transform;
    GDALSetGeoTransform(ds, t.data());
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, spec.epsg);
    GDALSetSpatialRef(ds, srs);
    OSRDestroySpatialReference(srs);
  }
  std::vector<uint8_t> band(static_cast<size_t>(spec.width) * spec.height);
  for (int b = 0; b < std::min(spec.bands, 3); ++b) {
    for (int y = 0; y < spec.height; ++y) {
      for (int x = 0; x < spec.width; ++x) {
        const Rgb c = pixel(x, y);
        band[static_cast<size_t>(y) * spec.width + x] = static_cast<uint8_t>(b == 0   ? c.r
                                                                             : b == 1 ? c.g
                                                                                      : c.b);
      }
    }
    if (spec.type == GDT_Byte) {
      EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(ds, b + 1), GF_Write, 0, 0, spec.width, spec.height,
                             band.data(), spec.width, spec.height, GDT_Byte, 0, 0),
                CE_None);
    }
  }
  GDALClose(ds);
}

class RasterTest : public ::testing::Test {
 protected:
  quilt::testing::ScratchDir scratch_{"quilt-raster-test"};
  const std::string dir_ = scratch_.path();
};

// The tile as RGB pixels (PNG, lossless), or nothing when absent.
std::optional<test::Image> PngTile(const RasterSource& source, int zoom, int64_t column,
                                   int64_t row) {
  const auto bytes = source.Tile(zoom, column, row, Format::kPng);
  if (!bytes) return std::nullopt;
  test::Image image;
  EXPECT_TRUE(test::DecodePng(*bytes, image));
  EXPECT_EQ(image.width, 256);
  EXPECT_EQ(image.height, 256);
  return image;
}

Rgb At(const test::Image& image, int x, int y) {
  const uint8_t* p = image.At(x, y);
  return {p[0], p[1], p[2]};
}

// Longitude and latitude of a tile pixel's centre, straight from the Mercator
// formulas: the map is 256 * 2^(zoom - 1) pixels a side.
void PixelCentre(int zoom, int64_t column, int64_t row, int x, int y, double& lon, double& lat) {
  const double map = 256.0 * std::ldexp(1.0, zoom - 1);
  lon = (static_cast<double>(column) * 256 + x + 0.5) / map * 360 - 180;
  const double n = kPi * (1 - 2 * (static_cast<double>(row) * 256 + y + 0.5) / map);
  lat = std::atan(std::sinh(n)) * 180 / kPi;
}

// The plate carree fixture: longitudes 10 to 80 and latitudes 5 to 60 at
// half a degree a pixel, in 10-degree cells of their own colour.
constexpr double kWest = 10, kEast = 80, kSouth = 5, kNorth = 60, kStep = 0.5;
Rgb CellColour(int cell_x, int cell_y) { return {20 + 25 * cell_x, 20 + 30 * cell_y, 200}; }
const Rgb kBackground{16, 32, 48};

// What a tile pixel must show: its cell's colour, or the background outside
// the raster; nothing (nullopt) near a cell or raster edge, where resampling
// mixes neighbours: within `margin` tile pixels, or two raster pixels (the
// reach of the cubic kernel).
std::optional<Rgb> ExpectedPlateCarree(int zoom, int64_t column, int64_t row, int x, int y,
                                       int margin = 2) {
  double lon = 0, lat = 0;
  PixelCentre(zoom, column, row, x, y, lon, lat);
  const double degrees_per_pixel = 360 / (256.0 * std::ldexp(1.0, zoom - 1));
  const double reach = margin * degrees_per_pixel + 2 * kStep;
  auto colour = [](double lo, double la) {
    if (lo < kWest || lo >= kEast || la <= kSouth || la > kNorth) return kBackground;
    return CellColour(static_cast<int>((lo - kWest) / 10), static_cast<int>((kNorth - la) / 10));
  };
  const Rgb centre = colour(lon, lat);
  for (double dy : {-reach, 0.0, reach})
    for (double dx : {-reach, 0.0, reach})
      if (colour(lon + dx, lat + dy) != centre) return std::nullopt;
  return centre;
}

std::string PlateCarree(const std::string& dir) {
  const std::string path = dir + "/plate_carree.tif";
  RasterSpec spec;
  spec.width = static_cast<int>((kEast - kWest) / kStep);
  spec.height = static_cast<int>((kNorth - kSouth) / kStep);
  spec.transform = std::vector<double>{kWest, kStep, 0, kNorth, 0, -kStep};
  spec.epsg = 4326;
  WriteRaster(path, spec, [](int x, int y) {
    return CellColour(static_cast<int>(x * kStep / 10), static_cast<int>(y * kStep / 10));
  });
  return path;
}

TEST_F(RasterTest, PlateCarreeCellsLandWhereMercatorPutsThem) {
  const std::string path = PlateCarree(dir_);
  for (Resampling resampling :
       {Resampling::kNearest, Resampling::kBilinear, Resampling::kCubic, Resampling::kAverage}) {
    Options options;
    options.resampling = resampling;
    options.background = {16, 32, 48};
    const auto source = RasterSource::Open(path, options);
    for (int zoom = 3; zoom <= 6; ++zoom) {
      const TileRange range = source->Tiles(zoom);
      for (int64_t row = range.first_row; row <= range.last_row; ++row) {
        for (int64_t column = range.first_column; column <= range.last_column; ++column) {
          const auto tile = PngTile(*source, zoom, column, row);
          ASSERT_TRUE(tile) << zoom << "/" << column << "/" << row;
          int checked = 0, wrong = 0;
          for (int y = 0; y < 256; y += 3) {
            for (int x = 0; x < 256; x += 3) {
              const auto expected = ExpectedPlateCarree(zoom, column, row, x, y);
              if (!expected) continue;
              ++checked;
              const Rgb got = At(*tile, x, y);
              // Flat areas come out exact; 1 for rounding in the kernels.
              if (std::abs(got.r - expected->r) > 1 || std::abs(got.g - expected->g) > 1 ||
                  std::abs(got.b - expected->b) > 1) {
                if (++wrong <= 3)
                  ADD_FAILURE() << "zoom " << zoom << " tile " << column << "," << row << " pixel "
                                << x << "," << y << " resampling " << static_cast<int>(resampling)
                                << ": got " << got.r << "," << got.g << "," << got.b << " expected "
                                << expected->r << "," << expected->g << "," << expected->b;
              }
            }
          }
          EXPECT_GT(checked, 0);
        }
      }
    }
  }
}

TEST_F(RasterTest, TilesCoverTheFootprintAndOthersAreAbsent) {
  const auto source = RasterSource::Open(PlateCarree(dir_), Options{});
  // Zoom 3: 4 tiles of 90 degrees; the raster lies in column 2 (0 to 90 E)
  // and row 1 (66.5 N to the equator).
  struct Case {
    int zoom;
    TileRange range;
  };
  const Case cases[] = {
      {1, {0, 0, 0, 0}},
      {3, {2, 1, 2, 1}},
      // Zoom 4: 45-degree columns 4, 5; rows 2 (66.5 to 41.0 N) and 3 (41.0 N to 0).
      {4, {4, 2, 5, 3}},
  };
  for (const Case& c : cases) {
    const TileRange got = source->Tiles(c.zoom);
    EXPECT_EQ(got.first_column, c.range.first_column) << c.zoom;
    EXPECT_EQ(got.first_row, c.range.first_row) << c.zoom;
    EXPECT_EQ(got.last_column, c.range.last_column) << c.zoom;
    EXPECT_EQ(got.last_row, c.range.last_row) << c.zoom;
  }
  struct Absent {
    int zoom;
    int64_t column, row;
  };
  const Absent absent[] = {
      {3, 3, 1},   // east of 90 E
      {3, 1, 1},   // west of the prime meridian
      {3, 2, 0},   // north of 66.5 N
      {3, 2, 2},   // south of the equator
      {4, 6, 3},   // 90 E to 135 E
      {3, 4, 1},   // off the map
      {3, -1, 1},  // off the map
      {0, 0, 0},   // no such zoom level
      {core::kMaxTileZoom + 1, 0, 0},
  };
  for (const Absent& a : absent) {
    EXPECT_FALSE(source->Tile(a.zoom, a.column, a.row, Format::kPng))
        << a.zoom << "/" << a.column << "/" << a.row;
  }
  EXPECT_TRUE(source->Tile(4, 4, 2, Format::kPng));
  // 10 E to 80 E of the map's 360 degrees; 60 N and 5 N by the Mercator formula,
  // y = (1 - ln(tan(45 + lat / 2)) / pi) / 2.
  const RasterSource::Footprint on_map = source->OnMap();
  auto y = [](double lat) {
    return (1 - std::log(std::tan((45 + lat / 2) * kPi / 180)) / kPi) / 2;
  };
  EXPECT_NEAR(on_map.west, 190.0 / 360, 1e-9);
  EXPECT_NEAR(on_map.east, 260.0 / 360, 1e-9);
  EXPECT_NEAR(on_map.north, y(60), 1e-9);
  EXPECT_NEAR(on_map.south, y(5), 1e-9);
}

TEST_F(RasterTest, WebMercatorRasterOnTileGridComesOutPixelForPixel) {
  // Zoom 3 tiles 2..3 by 1..2: x from 0 to the east edge, y from half the
  // north edge to half the south edge, at the zoom's own pixel size.
  const std::string path = dir_ + "/mercator.tif";
  RasterSpec spec;
  spec.width = spec.height = 512;
  spec.transform =
      std::vector<double>{0, kHalfWorld / 512, 0, kHalfWorld / 2, 0, -kHalfWorld / 512};
  spec.epsg = 3857;
  auto pixel = [](int x, int y) { return Rgb{x % 256, y % 256, 60 * (x / 256) + 120 * (y / 256)}; };
  WriteRaster(path, spec, pixel);
  Options options;
  options.resampling = Resampling::kNearest;
  const auto source = RasterSource::Open(path, options);
  EXPECT_EQ(source->NativeZoom(), 3);
  for (int64_t row = 1; row <= 2; ++row) {
    for (int64_t column = 2; column <= 3; ++column) {
      const auto tile = PngTile(*source, 3, column, row);
      ASSERT_TRUE(tile);
      int wrong = 0;
      for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
          wrong += At(*tile, x, y) != pixel(x + 256 * static_cast<int>(column - 2),
                                            y + 256 * static_cast<int>(row - 1));
      EXPECT_EQ(wrong, 0) << column << "," << row;
    }
  }
  // Zoom 4 enlarges twice: tile (6, 2) shows raster pixels 256..383 by 0..127.
  const auto tile = PngTile(*source, 4, 6, 2);
  ASSERT_TRUE(tile);
  int wrong = 0;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) wrong += At(*tile, x, y) != pixel(256 + x / 2, y / 2);
  EXPECT_EQ(wrong, 0);
}

// 512-pixel tiles hold the ground of the 256-pixel tile of the same name at
// twice the detail; what lies off the raster is transparent in PNG unless a
// background fills it, and takes the background (white by default) in JPEG.
TEST_F(RasterTest, LargeTilesAndTransparencyOutsideTheRaster) {
  // Zoom 3 tiles 2..3 by 1..2 at zoom 3's pixel size, so at zoom 2 a
  // 512-pixel tile has the raster's own pixels: zoom 2 tile (1, 0) covers
  // zoom 3 tiles (2..3, 0..1), whose row 1 holds raster rows 0..255.
  const std::string path = dir_ + "/mercator.tif";
  RasterSpec spec;
  spec.width = spec.height = 512;
  spec.transform =
      std::vector<double>{0, kHalfWorld / 512, 0, kHalfWorld / 2, 0, -kHalfWorld / 512};
  spec.epsg = 3857;
  auto pixel = [](int x, int y) { return Rgb{x % 256, y % 256, 60 * (x / 256) + 120 * (y / 256)}; };
  WriteRaster(path, spec, pixel);
  Options options;
  options.resampling = Resampling::kNearest;
  const auto source = RasterSource::Open(path, options);
  const auto bytes = source->Tile(2, 1, 0, Format::kPng, kLargeTileSize);
  ASSERT_TRUE(bytes);
  test::Image tile;
  ASSERT_TRUE(test::DecodePng(*bytes, tile));
  ASSERT_EQ(tile.width, 512);
  ASSERT_EQ(tile.height, 512);
  int wrong = 0;
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      if (y < 256) {
        wrong += tile.AlphaAt(x, y) != 0;
      } else {
        wrong += tile.AlphaAt(x, y) != 255 || At(tile, x, y) != pixel(x, y - 256);
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  // A tile wholly inside the raster has no alpha channel at all: PNG colour
  // type 2 (RGB) in the header's byte 25.
  const auto inside = source->Tile(3, 2, 1, Format::kPng);
  ASSERT_TRUE(inside && inside->size() > 25);
  EXPECT_EQ((*inside)[25], 2);
  EXPECT_EQ((*bytes)[25], 6);  // RGBA
  EXPECT_FALSE(source->Tile(2, 1, 0, Format::kPng, 300));
  // `quilt tile --tile-size 512` writes the very same tile.
  const std::string store = dir_ + "/large";
  const test::Outcome outcome =
      test::Run({QUILT_TOOL_PATH, "tile", path, "--store", store, "--zoom", "1", "--kind", "map",
                 "--resampling", "nearest", "--tile-size", "512", "-q"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(quilt::testing::ReadFile(store + "/2/tr.png"), *bytes);
  EXPECT_EQ(
      test::Run({QUILT_TOOL_PATH, "tile", path, "--store", store, "--tile-size", "300"}).exit_code,
      2);

  // With a background, and in JPEG, the outside is filled.
  options.background = std::array<uint8_t, 3>{16, 32, 48};
  const auto filled = RasterSource::Open(path, options)->Tile(2, 1, 0, Format::kPng);
  ASSERT_TRUE(filled);
  test::Image small;
  ASSERT_TRUE(test::DecodePng(*filled, small));
  ASSERT_EQ(small.width, 256);
  EXPECT_EQ(small.AlphaAt(10, 10), 255);
  EXPECT_EQ(At(small, 10, 10), (Rgb{16, 32, 48}));
  // Two raster pixels a tile pixel: row 130 is raster row 4 or 5, column 10
  // raster column 20 or 21 (the centre falls on their shared edge).
  EXPECT_NEAR(At(small, 10, 130).r, 20.5, 0.5);
  EXPECT_NEAR(At(small, 10, 130).g, 4.5, 0.5);
  EXPECT_EQ(At(small, 10, 130).b, 0);
  const auto jpeg = source->Tile(2, 1, 0, Format::kJpeg, kLargeTileSize);
  ASSERT_TRUE(jpeg);
  test::Image decoded;
  ASSERT_TRUE(test::DecodeJpeg(*jpeg, decoded));
  ASSERT_EQ(decoded.width, 512);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(decoded.At(100, 100)[c], 255, 2);
}

TEST_F(RasterTest, CoarseZoomLevelsReadTheOverviews) {
  const std::string path = dir_ + "/overviews.tif";
  RasterSpec spec;
  spec.width = spec.height = 512;
  spec.transform =
      std::vector<double>{0, kHalfWorld / 512, 0, kHalfWorld / 2, 0, -kHalfWorld / 512};
  spec.epsg = 3857;
  WriteRaster(path, spec, [](int, int) { return Rgb{100, 100, 100}; });
  {
    // An overview of half the size, then painted in a colour of its own, so
    // a tile shows which level it came from.
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_Update);
    ASSERT_NE(ds, nullptr);
    int level = 2;
    ASSERT_EQ(GDALBuildOverviews(ds, "NEAREST", 1, &level, 0, nullptr, nullptr, nullptr), CE_None);
    for (int b = 1; b <= 3; ++b) {
      GDALRasterBandH overview = GDALGetOverview(GDALGetRasterBand(ds, b), 0);
      ASSERT_EQ(GDALGetRasterBandXSize(overview), 256);
      ASSERT_EQ(GDALFillRaster(overview, b == 1 ? 250 : 10, 0), CE_None);
    }
    GDALClose(ds);
  }
  Options options;
  options.resampling = Resampling::kNearest;
  const auto source = RasterSource::Open(path, options);
  // Zoom 3 is the raster's own resolution; zoom 2 half of it, the overview's.
  const auto fine = PngTile(*source, 3, 2, 1);
  const auto coarse = PngTile(*source, 2, 1, 0);
  ASSERT_TRUE(fine && coarse);
  EXPECT_EQ(At(*fine, 128, 128), (Rgb{100, 100, 100}));
  EXPECT_EQ(At(*coarse, 64, 192), (Rgb{250, 10, 10}));
  // North of the raster: transparent, as a PNG without a background is.
  EXPECT_EQ(coarse->AlphaAt(64, 64), 0);
  EXPECT_EQ(coarse->AlphaAt(64, 192), 255);
}

TEST_F(RasterTest, BoundsPlaceARasterWithoutGeoreferencing) {
  const std::string path = dir_ + "/plain.tif";
  RasterSpec spec;
  spec.width = 360;
  spec.height = 180;
  WriteRaster(path, spec, [](int x, int) { return x < 180 ? Rgb{200, 0, 0} : Rgb{0, 0, 200}; });
  try {
    RasterSource::Open(path, Options{});
    ADD_FAILURE() << "opened without georeferencing";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no georeferencing"), std::string::npos) << e.what();
  }
  Options options;
  options.bounds = ParseBounds("-180,-90,180,90");
  ASSERT_TRUE(options.bounds);
  const auto whole = RasterSource::Open(path, options);
  const auto tile = PngTile(*whole, 1, 0, 0);
  ASSERT_TRUE(tile);
  for (int y : {10, 128, 245}) {
    EXPECT_EQ(At(*tile, 100, y), (Rgb{200, 0, 0})) << y;
    EXPECT_EQ(At(*tile, 156, y), (Rgb{0, 0, 200})) << y;
  }
  // The same picture squeezed into the eastern hemisphere: the west is absent.
  options.bounds = ParseBounds("0,-90,180,90");
  const auto east = RasterSource::Open(path, options);
  EXPECT_FALSE(east->Tile(2, 0, 0, Format::kPng));
  const auto ne = PngTile(*east, 2, 1, 0);
  ASSERT_TRUE(ne);
  EXPECT_EQ(At(*ne, 100, 200), (Rgb{200, 0, 0}));
  EXPECT_EQ(At(*ne, 156, 200), (Rgb{0, 0, 200}));
}

TEST_F(RasterTest, JpegTilesMatchThePngOnes) {
  const auto source = RasterSource::Open(PlateCarree(dir_), Options{});
  const auto jpeg = source->Tile(4, 4, 2, Format::kJpeg);
  ASSERT_TRUE(jpeg);
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ(jpeg->substr(0, 4), std::string("\xFF\xD8\xFF\xE0", 4));  // JFIF
  test::Image decoded;
  ASSERT_TRUE(test::DecodeJpeg(*jpeg, decoded));
  const auto png = PngTile(*source, 4, 4, 2);
  ASSERT_TRUE(png);
  for (int y = 0; y < 256; y += 5) {
    for (int x = 0; x < 256; x += 5) {
      if (!ExpectedPlateCarree(4, 4, 2, x, y, 8)) continue;  // past JPEG's 8 x 8 blocks
      // Off the raster the PNG is transparent and the JPEG white.
      const Rgb a = At(decoded, x, y);
      const Rgb b = png->AlphaAt(x, y) == 0 ? Rgb{255, 255, 255} : At(*png, x, y);
      EXPECT_NEAR(a.r, b.r, 12) << x << "," << y;
      EXPECT_NEAR(a.g, b.g, 12) << x << "," << y;
      EXPECT_NEAR(a.b, b.b, 12) << x << "," << y;
    }
  }
}

TEST_F(RasterTest, CallersAtOnceGetTheSameTiles) {
  const auto source = RasterSource::Open(PlateCarree(dir_), Options{});
  const TileRange range = source->Tiles(6);
  std::vector<std::string> serial;
  for (int64_t r = range.first_row; r <= range.last_row; ++r)
    for (int64_t c = range.first_column; c <= range.last_column; ++c)
      serial.push_back(source->Tile(6, c, r, Format::kJpeg).value_or(""));
  std::vector<std::vector<std::string>> parallel(4);
  std::vector<std::thread> threads;
  for (auto& result : parallel) {
    threads.emplace_back([&] {
      for (int64_t r = range.first_row; r <= range.last_row; ++r)
        for (int64_t c = range.first_column; c <= range.last_column; ++c)
          result.push_back(source->Tile(6, c, r, Format::kJpeg).value_or(""));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : parallel) EXPECT_EQ(result, serial);
}

// A raster whose every pixel differs from its neighbours, so that a tile
// warped from another window or another overview can't come out the same.
std::string Textured(const std::string& dir) {
  const std::string path = dir + "/textured.tif";
  RasterSpec spec;
  spec.width = 720;
  spec.height = 360;
  spec.transform = std::vector<double>{-180, 0.5, 0, 90, 0, -0.5};
  WriteRaster(path, spec, [](int x, int y) {
    const unsigned h = static_cast<unsigned>(x) * 2654435761u ^ static_cast<unsigned>(y) * 40503u;
    return Rgb{static_cast<int>(h & 255), static_cast<int>((h >> 8) & 255),
               static_cast<int>((h >> 16) & 255)};
  });
  return path;
}

// A tile is a function of the raster and the tile alone: the same bytes from
// a source that warped nothing before it as from one that warped other tiles
// of other zoom levels first, in any order.
TEST_F(RasterTest, TilesDoNotDependOnWhatWasWarpedBefore) {
  const std::string path = Textured(dir_);
  struct Key {
    int zoom;
    int64_t column, row;
  };
  std::vector<Key> keys;
  for (int zoom = 1; zoom <= 4; ++zoom) {
    const TileRange range = RasterSource::Open(path, Options{})->Tiles(zoom);
    for (int64_t r = range.first_row; r <= range.last_row; ++r)
      for (int64_t c = range.first_column; c <= range.last_column; ++c)
        keys.push_back({zoom, c, r});
  }
  std::vector<std::string> alone;
  for (const Key& k : keys) {
    alone.push_back(RasterSource::Open(path, Options{})
                        ->Tile(k.zoom, k.column, k.row, Format::kPng)
                        .value_or(""));
  }
  // Backwards, then every other tile: each tile follows a different one.
  const auto source = RasterSource::Open(path, Options{});
  for (std::size_t i = keys.size(); i-- > 0;) {
    EXPECT_EQ(source->Tile(keys[i].zoom, keys[i].column, keys[i].row, Format::kPng).value_or(""),
              alone[i])
        << "zoom " << keys[i].zoom << " column " << keys[i].column << " row " << keys[i].row;
  }
  for (std::size_t i = 0; i < keys.size(); i += 2) {
    EXPECT_EQ(source->Tile(keys[i].zoom, keys[i].column, keys[i].row, Format::kPng).value_or(""),
              alone[i]);
  }
}

TEST_F(RasterTest, UnusableFilesAreRefusedInOneLineNamingThem) {
  const std::string garbage = dir_ + "/garbage.tif";
  ASSERT_TRUE(quilt::testing::WriteFile(garbage, "II*\0 this is no TIFF at all"));
  const std::string truncated = dir_ + "/truncated.tif";
  ASSERT_TRUE(quilt::testing::WriteFile(
      truncated, quilt::testing::ReadFile(PlateCarree(dir_)).substr(0, 100)));
  const std::string wide = dir_ + "/sixteen_bit.tif";
  RasterSpec spec;
  spec.width = spec.height = 8;
  spec.type = GDT_UInt16;
  spec.transform = std::vector<double>{0, 1, 0, 8, 0, -1};
  WriteRaster(wide, spec, [](int, int) { return Rgb{}; });
  const std::string five = dir_ + "/five_bands.tif";
  spec.type = GDT_Byte;
  spec.bands = 5;
  WriteRaster(five, spec, [](int, int) { return Rgb{}; });
  struct Case {
    std::string path;
    std::string says;
  };
  const Case cases[] = {
      {garbage, "not a raster"},
      {truncated, "not a raster"},
      {wide, "not 8-bit"},
      {five, "5 bands"},
      {dir_ + "/missing.tif", "not a raster"},
  };
  for (const Case& c : cases) {
    try {
      RasterSource::Open(c.path, Options{});
      ADD_FAILURE() << c.path << " opened";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind(c.path + ": ", 0), 0u) << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

TEST(RasterOptionsTest, ParsesBoundsAndResampling) {
  EXPECT_TRUE(ParseBounds("-180,-90,180,90"));
  EXPECT_TRUE(ParseBounds("0.5,1,2.5,3"));
  for (const char* bad : {"", "1,2,3", "1,2,3,4,5", "10,0,5,5", "0,10,5,5", "-181,0,0,1",
                          "0,0,1,91", "a,b,c,d", "0,0,1,1x", "nan,0,1,1"}) {
    EXPECT_FALSE(ParseBounds(bad)) << bad;
  }
  EXPECT_EQ(ParseResampling("cubic"), Resampling::kCubic);
  EXPECT_FALSE(ParseResampling("lanczos"));
}

TEST_F(RasterTest, ToolWritesOnlyThePresentTilesIntoTheStore) {
  const std::string path = PlateCarree(dir_);
  const std::string store = dir_ + "/store";
  const test::Outcome outcome = test::Run(
      // z 2-3: zoom levels 3 and 4.
      {QUILT_TOOL_PATH, "tile", path, "--store", store, "--zoom", "2-3", "--jobs", "2", "-q"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("5 tiles written"), std::string::npos) << outcome.out;
  auto files = [&](int zoom) {
    std::vector<std::string> names;
    for (const auto& entry :
         std::filesystem::directory_iterator(store + "/" + std::to_string(zoom)))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Zoom 3 tile (2, 1): column 10 and row 01 in binary, letter by letter
  // (1,0) r then (0,1) t. Zoom 4 tiles (4..5, 2..3).
  EXPECT_EQ(files(3), (std::vector<std::string>{"trt.jpg"}));
  EXPECT_EQ(files(4), (std::vector<std::string>{"trtq.jpg", "trtr.jpg", "trts.jpg", "trtt.jpg"}));

  const std::string garbage = dir_ + "/garbage.png";
  ASSERT_TRUE(quilt::testing::WriteFile(garbage, "not a picture"));
  const test::Outcome refused = test::Run({QUILT_TOOL_PATH, "tile", garbage, "--store", store});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  EXPECT_NE(refused.err.find(garbage), std::string::npos) << refused.err;
  const test::Outcome usage =
      test::Run({QUILT_TOOL_PATH, "tile", path, "--store", store, "--resampling", "lanczos"});
  EXPECT_EQ(usage.exit_code, 2) << usage.err;
}

TEST_F(RasterTest, ToolMakesMissingOverviewsAndRemovesThem) {
  // The north-east quarter of the map at zoom 4's pixel size: 1024 pixels
  // from 0 to the east edge and from the north edge to the equator.
  const std::string path = dir_ + "/quarter.tif";
  RasterSpec spec;
  spec.width = spec.height = 1024;
  spec.transform = std::vector<double>{0, kHalfWorld / 1024, 0, kHalfWorld, 0, -kHalfWorld / 1024};
  spec.epsg = 3857;
  WriteRaster(path, spec, [](int, int) { return Rgb{40, 160, 90}; });
  const std::string store = dir_ + "/store";
  const test::Outcome outcome = test::Run(
      {QUILT_TOOL_PATH, "tile", path, "--store", store, "--zoom", "0-3", "--kind", "map", "-q"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  // Zoom 4: 4 x 4 tiles, zoom 3: 2 x 2, then one each.
  EXPECT_NE(outcome.out.find("22 tiles written"), std::string::npos) << outcome.out;
  std::vector<std::string> entries = quilt::testing::Entries(store);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"1", "2", "3", "4"}));  // no overview folder left
  test::Image world;
  ASSERT_TRUE(test::ReadPngFile(store + "/1/t.png", world));
  EXPECT_EQ(At(world, 192, 64), (Rgb{40, 160, 90}));
  EXPECT_EQ(world.AlphaAt(192, 64), 255);
  // The other quarters lie off the raster: transparent in a map tile.
  EXPECT_EQ(world.AlphaAt(64, 64), 0);
  EXPECT_EQ(world.AlphaAt(192, 192), 0);
}

// A run killed where it stood leaves its overview folder in the store, and
// perhaps a tile under its temporary name; the next run removes those of
// processes that no longer run, and leaves a running one's (this test's).
TEST_F(RasterTest, ToolRemovesWhatKilledRunsLeft) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string store = dir_ + "/store";
  const std::string of_dead = store + "/.overviews-" + std::to_string(dead) + "-aB3dE9";
  const std::string of_alive = store + "/.overviews-" + std::to_string(::getpid()) + "-aB3dE9";
  const std::string stale_tile = store + "/4/.quilt-" + std::to_string(dead) + "-7";
  ASSERT_TRUE(std::filesystem::create_directories(of_dead));
  ASSERT_TRUE(std::filesystem::create_directories(of_alive));
  ASSERT_TRUE(std::filesystem::create_directories(store + "/4"));
  ASSERT_TRUE(quilt::testing::WriteFile(of_dead + "/raster.vrt", "<VRTDataset/>"));
  ASSERT_TRUE(quilt::testing::WriteFile(stale_tile, "half a tile"));
  const test::Outcome outcome = test::Run(
      {QUILT_TOOL_PATH, "tile", PlateCarree(dir_), "--store", store, "--zoom", "3-4", "-q"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_FALSE(std::filesystem::exists(of_dead));
  EXPECT_FALSE(std::filesystem::exists(stale_tile));
  EXPECT_TRUE(std::filesystem::exists(of_alive));
}

TEST_F(RasterTest, ToolStoppedBySignalRemovesItsOverviews) {
  // A whole-Earth raster with no overviews, cut to zoom levels far too deep
  // to finish: the run is still cutting when it is stopped.
  const std::string path = dir_ + "/world.tif";
  RasterSpec spec;
  spec.width = 1024;
  spec.height = 512;
  spec.transform = std::vector<double>{-180, 360.0 / 1024, 0, 90, 0, -180.0 / 512};
  spec.epsg = 4326;
  WriteRaster(path, spec, [](int, int) { return Rgb{40, 160, 90}; });
  const std::string store = dir_ + "/store";
  test::Background tile(
      {QUILT_TOOL_PATH, "tile", path, "--store", store, "--zoom", "0-13", "--jobs", "2", "-q"});
  // The zoom folders are made once the overviews are.
  for (int i = 0; i < 600 && !std::filesystem::exists(store + "/1/t.jpg"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(std::filesystem::exists(store + "/1/t.jpg"));
  // SIGTERM: stopped between tiles, not killed, with 128 + 15 as a shell reports it.
  EXPECT_EQ(tile.Stop(), 143);
  for (const std::string& entry : quilt::testing::Entries(store))
    EXPECT_EQ(entry.find(".overviews"), std::string::npos) << entry << " left in the store";
}

TEST_F(RasterTest, ServeAnswersWithTheRasterTilesAndNotFoundOutside) {
  const std::string path = PlateCarree(dir_);
  test::Background server({QUILT_TOOL_PATH, "serve", "--raster", path, "--listen", "127.0.0.1:0"});
  const std::string line = server.ReadLine();
  const int port = test::PortOf(line);
  ASSERT_GT(port, 0) << line;
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  const auto source = RasterSource::Open(path, Options{});
  struct Case {
    const char* kind;
    Format format;
    const char* extension;
  };
  for (const Case& c :
       {Case{"satellite", Format::kJpeg, ".jpg"}, Case{"map", Format::kPng, ".png"}}) {
    const std::string store = dir_ + "/" + c.kind;
    // Zoom 3 tile (2, 1) holds the raster, (3, 1) east of 90 E does not.
    const test::Outcome fetch =
        test::Run({QUILT_TOOL_PATH, "fetch", "--store", store, "--kind", c.kind, "--tiles",
                   "2,1,3,1", "--zoom", "2", "--proxy", proxy});
    EXPECT_EQ(fetch.exit_code, 1) << fetch.out << fetch.err;
    EXPECT_NE(fetch.out.find("1 downloaded, 1 failed"), std::string::npos) << fetch.out;
    // The server sends the very tile the source cuts.
    EXPECT_EQ(quilt::testing::ReadFile(store + "/3/trt" + c.extension),
              source->Tile(3, 2, 1, c.format).value_or("none"))
        << c.kind;
    EXPECT_FALSE(std::filesystem::exists(store + "/3/trs" + c.extension)) << c.kind;
  }
  // The web routes: z is the zoom level minus 1, so zoom 3 tile (2, 1) is 2/2/1.
  quilt::testing::HttpClient client(port);
  ASSERT_TRUE(client.connected());
  const auto tile = client.Get("/satellite/2/2/1.jpg");
  EXPECT_EQ(tile.status, 200);
  EXPECT_EQ(tile.content_type, "image/jpeg");
  EXPECT_EQ(tile.body, source->Tile(3, 2, 1, Format::kJpeg).value_or("none"));
  EXPECT_FALSE(tile.Header("etag").empty());
  EXPECT_EQ(client.Get("/satellite/2/3/1.jpg").status, 404);
  const auto map = client.Get("/map/2/2/1.png");
  EXPECT_EQ(map.content_type, "image/png");
  EXPECT_EQ(map.body, source->Tile(3, 2, 1, Format::kPng).value_or("none"));
  // @2x: the raster cut at 512 pixels, not composed from the level below.
  const auto large = client.Get("/map/2/2/1@2x.png");
  EXPECT_EQ(large.content_type, "image/png");
  EXPECT_EQ(large.body, source->Tile(3, 2, 1, Format::kPng, kLargeTileSize).value_or("none"));
  EXPECT_EQ(client.Get("/satellite/2/3/1@2x.jpg").status, 404);
  // TileJSON's bounds are the raster's: 10 E to 80 E, 5 N to 60 N.
  const std::string json = client.Get("/satellite.json").body;
  const auto at = json.find("\"bounds\":[");
  ASSERT_NE(at, std::string::npos) << json;
  double bounds[4] = {};
  ASSERT_EQ(std::sscanf(json.c_str() + at, "\"bounds\":[%lf,%lf,%lf,%lf]", &bounds[0], &bounds[1],
                        &bounds[2], &bounds[3]),
            4)
      << json;
  const double expected[4] = {kWest, kSouth, kEast, kNorth};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(bounds[i], expected[i], 1e-4) << json;
  EXPECT_EQ(server.Stop(), 0);
}

// The same tile of the same raster is the same bytes whatever the jobs, the
// concurrency or the order of requests: `tile` with one job and with eight,
// and a server asked by several clients at once in different orders.
TEST_F(RasterTest, ToolAndServerCutTheSameBytesWhateverTheJobs) {
  const std::string path = Textured(dir_);
  // Overviews of its own, so that `tile` makes none and the server and the
  // tool warp from the same levels.
  GDALDatasetH dataset = GDALOpen(path.c_str(), GA_Update);
  ASSERT_NE(dataset, nullptr);
  int factors[] = {2, 4};
  ASSERT_EQ(GDALBuildOverviews(dataset, "AVERAGE", 2, factors, 0, nullptr, nullptr, nullptr),
            CE_None);
  GDALClose(dataset);
  std::map<std::string, std::string> stores[2];
  const char* jobs[2] = {"1", "8"};
  for (int i = 0; i < 2; ++i) {
    const std::string store = dir_ + "/jobs" + jobs[i];
    const test::Outcome outcome =
        test::Run({QUILT_TOOL_PATH, "tile", path, "--store", store, "--zoom", "0-3", "--kind",
                   "map", "--jobs", jobs[i], "-q"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store)) {
      if (entry.is_regular_file())
        stores[i][std::filesystem::relative(entry.path(), store).string()] =
            quilt::testing::ReadFile(entry.path().string());
    }
  }
  ASSERT_EQ(stores[0].size(), 1u + 4 + 16 + 64);
  for (const auto& [file, bytes] : stores[0]) EXPECT_TRUE(stores[1][file] == bytes) << file;

  test::Background server({QUILT_TOOL_PATH, "serve", "--raster", path, "--listen", "127.0.0.1:0"});
  const int port = test::PortOf(server.ReadLine());
  ASSERT_GT(port, 0);
  // The web route's z is the zoom level minus 1; each client asks for the
  // tiles in an order of its own.
  std::vector<std::pair<std::string, std::string>> tiles;  // route, store file
  for (int zoom = 1; zoom <= 4; ++zoom) {
    const int64_t side = int64_t{1} << (zoom - 1);
    for (int64_t row = 0; row < side; ++row)
      for (int64_t column = 0; column < side; ++column)
        tiles.emplace_back("/map/" + std::to_string(zoom - 1) + "/" + std::to_string(column) + "/" +
                               std::to_string(row) + ".png",
                           std::to_string(zoom) + "/" +
                               quilt::core::BlockName(static_cast<int32_t>(column),
                                                      static_cast<int32_t>(row), zoom) +
                               ".png");
  }
  constexpr int kClients = 6;
  std::vector<std::vector<std::string>> bodies(kClients, std::vector<std::string>(tiles.size()));
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::vector<std::size_t> order(tiles.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::mt19937 random(static_cast<unsigned>(c));
      std::shuffle(order.begin(), order.end(), random);
      quilt::testing::HttpClient client(port);
      for (const std::size_t i : order) bodies[c][i] = client.Get(tiles[i].first).body;
    });
  }
  for (auto& t : clients) t.join();
  // Every tile as the store has it.
  std::size_t compared = 0;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const auto stored = stores[0].find(tiles[i].second);
    ASSERT_NE(stored, stores[0].end()) << tiles[i].second;
    for (int c = 0; c < kClients; ++c)
      EXPECT_TRUE(bodies[c][i] == stored->second) << tiles[i].first << " client " << c;
    ++compared;
  }
  EXPECT_EQ(compared, stores[0].size());
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(RasterTest, ServeOutlivesARasterThatCanNoLongerBeRead) {
  const std::string path = PlateCarree(dir_);
  test::Background server({QUILT_TOOL_PATH, "serve", "--raster", path, "--listen", "127.0.0.1:0"});
  const int port = test::PortOf(server.ReadLine());
  ASSERT_GT(port, 0);
  // Replaced under the running server before any tile was cut: the reader
  // that opens it for the first tile finds no raster.
  ASSERT_TRUE(quilt::testing::WriteFile(path, "not a raster any more"));
  {
    quilt::testing::HttpClient client(port);
    ASSERT_TRUE(client.connected());
    const auto tile = client.Get("/satellite/2/2/1.jpg");
    EXPECT_NE(tile.status, 0) << "no answer for a tile the raster can't give";
    EXPECT_NE(tile.status, 200);
    // The server failed, not the tile: never a 404, which clients take for
    // a tile that does not exist.
    EXPECT_EQ(tile.status, 500);
    EXPECT_EQ(tile.body, "the raster can't be read\n");
    EXPECT_EQ(client.Get("/map/2/2/1.png").status, 500) << "the next tile fails as well";
  }
  // The server still answers the next client.
  quilt::testing::HttpClient next(port);
  ASSERT_TRUE(next.connected());
  EXPECT_EQ(next.Get("/satellite.json").status, 200);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace quilt::raster
