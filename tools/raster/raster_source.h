// Tiles cut from a georeferenced raster: any raster GDAL opens (GeoTIFF, JPEG
// or PNG with a world file, VRT, ...) warped in-process into square tiles of
// the spherical Mercator map, 256 (or 512) pixels a side.
//
// Tiles are those of the library: at zoom level z the map has 2^(z-1) tiles a
// side, column 0 at 180 W, row 0 at the top (85.0511 N). A tile that holds no
// pixel of the raster is absent. The part of a tile outside the raster, and
// the raster's transparent (alpha or no-data) pixels, are transparent in a
// format with alpha (PNG) unless a background colour is given, which fills
// them; JPEG fills them with the background, white by default. A tile
// without a transparent pixel is written without alpha. Each tile is warped
// from the coarsest of the raster's overviews that is still at least as fine
// as the tile's pixels.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/limits.h"

namespace quilt::raster {

enum class Resampling { kNearest, kBilinear, kCubic, kAverage };

// "nearest", "bilinear", "cubic" or "average"; nothing for another name.
std::optional<Resampling> ParseResampling(std::string_view name);

enum class Format { kJpeg, kPng, kWebp };

// Whether a format keeps an alpha channel.
inline bool HasAlpha(Format format) { return format != Format::kJpeg; }

// The sides a tile may have, in pixels.
inline constexpr int kTileSize = core::kTileSizePixels;
inline constexpr int kLargeTileSize = 2 * core::kTileSizePixels;

// Longitudes and latitudes in degrees (WGS 84).
struct Bounds {
  double west = 0, south = 0, east = 0, north = 0;
};

// "W,S,E,N", each a number, west < east and south < north within the
// world; nothing otherwise.
std::optional<Bounds> ParseBounds(std::string_view text);

struct Options {
  // Places the raster in plate carree between these bounds, in place of any
  // georeferencing it has; needed for a raster that has none.
  std::optional<Bounds> bounds;
  Resampling resampling = Resampling::kBilinear;
  // Nothing: transparent where the format has alpha, else white.
  std::optional<std::array<uint8_t, 3>> background;
  int jpeg_quality = 85;
  // WebP: lossy at webp_quality, or lossless.
  int webp_quality = 75;
  bool webp_lossless = false;
  // When set and the raster has no overviews, they are made first in this
  // existing folder (a VRT over the raster and its .ovr file, which the
  // caller deletes after the source), with this many threads, so that coarse
  // zoom levels don't warp from every pixel of a large raster.
  std::string overview_folder;
  int overview_threads = 1;
  // When set, GDAL's block cache (one for the process) is bounded to what
  // this many readers cutting neighbouring tiles row by row share: two
  // bands of tile rows each across the whole raster, at least 64 MB, at
  // most GDAL's own bound, unless GDAL_CACHEMAX sets one. Unset, GDAL's own
  // bound (5 % of the memory) stands, which a long run fills for no speed.
  int cache_readers = 0;
  // When set, asked while the overviews are made: true stops Open with an
  // error, so a run stopped there can clean up at once.
  bool (*cancelled)() = nullptr;
};

// The inclusive range of tiles of one zoom level that may hold raster
// pixels; empty when first > last.
struct TileRange {
  int64_t first_column = 0, first_row = 0, last_column = -1, last_row = -1;
  bool Empty() const { return first_column > last_column || first_row > last_row; }
  int64_t Count() const {
    return Empty() ? 0 : (last_column - first_column + 1) * (last_row - first_row + 1);
  }
};

class RasterSource {
 public:
  // Opens the raster. Throws std::runtime_error with one line naming the file
  // when GDAL can't read it, it is not 8-bit grey, grey and alpha, RGB or RGBA
  // (or paletted), or it has no georeferencing and no bounds are given.
  static std::unique_ptr<RasterSource> Open(const std::string& path, const Options& options);

  virtual ~RasterSource() = default;

  // The tiles of a zoom level (1..core::kMaxTileZoom) under the raster's
  // footprint; some at its edge may still turn out absent.
  virtual TileRange Tiles(int zoom) const = 0;

  // The zoom level whose pixels are closest to the raster's own, at least 1.
  virtual int NativeZoom() const = 0;

  // The raster's footprint on the map as fractions of the map's width and
  // height from its north-west corner (0 to 1).
  struct Footprint {
    double west = 0, north = 0, east = 1, south = 1;
  };
  virtual Footprint OnMap() const = 0;

  // The tile as JPEG, PNG or WebP bytes, `size` (256 or 512) pixels a side, or
  // nothing when it holds no raster pixel or lies off the map. Safe to call
  // from several threads at once; each concurrent caller gets a reader of
  // its own. Throws std::runtime_error naming the file when reading the
  // raster fails.
  virtual std::optional<std::string> Tile(int zoom, int64_t column, int64_t row, Format format,
                                          int size = kTileSize) const = 0;
};

}  // namespace quilt::raster
