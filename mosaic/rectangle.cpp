#include "mosaic/rectangle.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cache/cache_dir.h"
#include "core/limits.h"
#include "core/tile_name.h"
#include "core/tile_store.h"
#include "download/fetch.h"
#include "mosaic/tjpeg.h"
#include "platform/blit.h"

namespace quilt::mosaic {
namespace {

constexpr int kTile = core::kTileSizePixels;

// An extent of tiles in pixels, saturated to the 32-bit range: a rectangle
// whose pixels don't fit is refused by the bitmap rather than wrapped round.
std::int32_t PixelExtent(std::int32_t first, std::int32_t last) {
  const std::int64_t extent = (static_cast<std::int64_t>(last) - first + 1) * kTile;
  if (extent > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (extent < std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(extent);
}

class Composition {
 public:
  Composition(const TileSource& source, std::int32_t zoom, platform::Surface destination)
      : source_(source), zoom_(zoom), destination_(destination) {}

  // The fallback for the square at (x, y) of tile (column, row).
  void DrawSquare(std::int32_t column, std::int32_t row, int x, int y) {
    std::int32_t level = zoom_;
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    bool found = false;
    while (!found && level > 0) {
      // Above the named levels every attempt misses, and once the tile and
      // the offsets are 0 each parent step leaves them so: go straight down
      // to the deepest named level instead of walking up to 2^31 levels.
      if (level > core::kMaxTileZoom && column == 0 && row == 0 && offset_x == 0 && offset_y == 0) {
        level = core::kMaxTileZoom;
      }
      found = Attempt(column, row, level, x, y, offset_x, offset_y);
      // The parent's quarter that holds this ground: halve the offsets and
      // move to the right (lower) half for an odd column (row).
      offset_x = offset_x / 2 + (column % 2 != 0 ? kTile / 2 : 0);
      offset_y = offset_y / 2 + (row % 2 != 0 ? kTile / 2 : 0);
      column /= 2;
      row /= 2;
      --level;
    }
  }

 private:
  // Tries tile (column, row) of `level`, drawing it onto the square when it is
  // found; false when it is missing.
  bool Attempt(std::int32_t column, std::int32_t row, std::int32_t level, int x, int y,
               std::int32_t offset_x, std::int32_t offset_y) {
    if (level > core::kMaxTileZoom) return false;
    const std::string name = core::BlockName(column, row, level);
    if (source_.cache != nullptr) {
      const std::optional<std::int32_t> position = source_.cache->IndexOfName(name);
      if (position && source_.cache->ReadTile(*position, memory_) &&
          jpeg_.LoadTileStream(memory_)) {
        Draw(level, x, y, offset_x, offset_y);
      }
      return position.has_value();
    }
    const download::FetchResult result = download::GetBlockImageFromHTTP(
        column, row, level, source_.root, source_.version, source_.force, source_.download,
        source_.proxy, static_cast<std::int32_t>(server_));
    ++server_;
    if (result == download::FetchResult::kMissing) return false;
    if (jpeg_.LoadTileFile(core::TilePath(source_.root, level, name, core::kSatelliteExtension))) {
      Draw(level, x, y, offset_x, offset_y);
    }
    return true;
  }

  // Draws the loaded tile of `level` onto the square at (x, y): unscaled at
  // the square's own level, else its side x side block at the offsets
  // stretched over the whole square. Any failure leaves the square as it was.
  void Draw(std::int32_t level, int x, int y, std::int32_t offset_x, std::int32_t offset_y) {
    try {
      const std::int32_t steps = zoom_ - level;
      int side = kTile;
      if (steps > 0) {
        const double quotient = kTile / std::pow(2.0, steps);
        side = quotient < 1.0 ? 1 : static_cast<int>(quotient);
      }
      // The decoder stops below the last row the copy reads.
      const int rows = steps == 0 ? kTile : offset_y + side;
      if (!jpeg_.TileBitmap(rows)) return;
      const platform::DecodedPicture* picture = &jpeg_.Picture();
      platform::Surface tile;
      tile.pixels = const_cast<std::uint32_t*>(picture->pixels.data());
      tile.width = picture->width;
      tile.height = picture->height;
      tile.stride = static_cast<std::ptrdiff_t>(picture->width) * 4;
      if (steps == 0) {
        platform::BlockCopy(destination_, x, y, kTile, kTile, tile, 0, 0);
      } else {
        platform::StretchCopy(destination_, {x, y, kTile, kTile}, tile,
                              {offset_x, offset_y, side, side});
      }
    } catch (...) {
    }
  }

  const TileSource& source_;
  const std::int32_t zoom_;
  const platform::Surface destination_;
  TJpeg jpeg_;
  std::vector<std::byte> memory_;  // the bytes of a cached tile
  // Counts every fetch call of the composition; its two low bits pick the server.
  std::uint32_t server_ = 0;
};

}  // namespace

platform::Surface SurfaceOf(quilt_bitmap* bitmap) {
  platform::Surface surface;
  surface.pixels = quilt_bitmap_row(bitmap, 0);
  if (surface.pixels != nullptr) {
    surface.width = quilt_bitmap_width(bitmap);
    surface.height = quilt_bitmap_height(bitmap);
    surface.stride = quilt_bitmap_stride(bitmap);
  }
  return surface;
}

void CreateRectangleBitmap(std::int32_t first_column, std::int32_t first_row,
                           std::int32_t last_column, std::int32_t last_row, std::int32_t zoom,
                           const TileSource& source, quilt_bitmap* bitmap) {
  if (quilt_bitmap_set_width(bitmap, PixelExtent(first_column, last_column)) != 0 ||
      quilt_bitmap_set_height(bitmap, PixelExtent(first_row, last_row)) != 0) {
    return;
  }
  Composition composition(source, zoom, SurfaceOf(bitmap));
  // The last tile index on the map, in floating point so that it holds for
  // every zoom level (negative for zoom levels below 1: every square is off).
  // Squares off the map are skipped by running over the part on the map only.
  const double last_index = std::pow(2.0, zoom - 1.0) - 1.0;
  const std::int64_t on_map_last =
      last_index < 0 ? -1 : static_cast<std::int64_t>(std::min(last_index, 2147483647.0));
  const std::int64_t row_end = std::min<std::int64_t>(last_row, on_map_last);
  const std::int64_t column_end = std::min<std::int64_t>(last_column, on_map_last);
  for (std::int64_t row = std::max(first_row, 0); row <= row_end; ++row) {
    for (std::int64_t column = std::max(first_column, 0); column <= column_end; ++column) {
      composition.DrawSquare(static_cast<std::int32_t>(column), static_cast<std::int32_t>(row),
                             static_cast<int>((column - first_column) * kTile),
                             static_cast<int>((row - first_row) * kTile));
    }
  }
}

}  // namespace quilt::mosaic
