#include "mosaic/window.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/limits.h"
#include "geometry/projection.h"
#include "platform/blit.h"
#include "quilt/host.hpp"

namespace quilt::mosaic {
namespace {

bool FitsInt32(double value) {
  return value >= std::numeric_limits<std::int32_t>::min() &&
         value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

void CreateRectangleBitmapDiscret(float latitude, float longitude, std::int32_t width,
                                  std::int32_t height, std::int32_t resolution, std::int32_t zoom,
                                  const TileSource& source, quilt_bitmap* bitmap) {
  const std::int32_t native = geometry::Discret(latitude, zoom);
  if (bitmap == nullptr || native <= 0 || resolution <= 0 || width <= 0 || height <= 0) return;
  // Each working value is stored in single precision, as the window's extent
  // in pixels of the zoom level is defined.
  const float ratio = static_cast<float>(static_cast<double>(resolution) / native);
  const float source_width = static_cast<float>(width * static_cast<double>(ratio));
  const float source_height = static_cast<float>(height * static_cast<double>(ratio));

  const geometry::Pixel pixel = geometry::BitmapCoord(latitude, longitude, zoom);
  const geometry::TileSplit tile = geometry::BlockNum(pixel.x, pixel.y);

  // The window's last pixel lies at most source extent / 256 + 1 tiles past
  // the first.
  const double last_column =
      std::trunc(tile.column + static_cast<double>(source_width) / 256.0 + 1.0);
  const double last_row = std::trunc(tile.row + static_cast<double>(source_height) / 256.0 + 1.0);
  const double from_width = std::trunc(static_cast<double>(source_width));
  const double from_height = std::trunc(static_cast<double>(source_height));
  if (!FitsInt32(last_column) || !FitsInt32(last_row) ||
      !FitsInt32((last_column - tile.column + 1) * 256.0) ||
      !FitsInt32((last_row - tile.row + 1) * 256.0) || !FitsInt32(from_width) ||
      !FitsInt32(from_height)) {
    return;
  }

  // Only the window's source is composed: the part of the tile rectangle
  // under it (an offset of -1, where the global pixel saturates at 2^31 - 1,
  // reaches left of the rectangle, where nothing is drawn). Tiles the window
  // doesn't show are still looked up or fetched, as the whole rectangle is,
  // but not decoded.
  const std::int64_t rectangle_width =
      (static_cast<std::int64_t>(last_column) - tile.column + 1) * 256;
  const std::int64_t rectangle_height = (static_cast<std::int64_t>(last_row) - tile.row + 1) * 256;
  const std::int64_t left = std::max<std::int64_t>(tile.offset_x, 0);
  const std::int64_t top = std::max<std::int64_t>(tile.offset_y, 0);
  const std::int64_t right = std::min<std::int64_t>(
      std::int64_t{tile.offset_x} + static_cast<std::int64_t>(from_width), rectangle_width);
  const std::int64_t bottom = std::min<std::int64_t>(
      std::int64_t{tile.offset_y} + static_cast<std::int64_t>(from_height), rectangle_height);
  const platform::Rect shown{static_cast<int>(left), static_cast<int>(top),
                             static_cast<int>(std::max<std::int64_t>(right - left, 0)),
                             static_cast<int>(std::max<std::int64_t>(bottom - top, 0))};
  // The source rectangle within the shown part, and the rows of it each
  // output row reads: row i covers [i * from.height / height, (i + 1) *
  // from.height / height) of the source, as the copy's filter defines it.
  const platform::Rect from{static_cast<int>(tile.offset_x - left),
                            static_cast<int>(tile.offset_y - top), static_cast<int>(from_width),
                            static_cast<int>(from_height)};
  const auto first_read = [&](std::int64_t i) { return from.y + i * from.height / height; };
  const auto end_read = [&](std::int64_t i) {
    return std::min<std::int64_t>(from.y + ((i + 1) * from.height + height - 1) / height,
                                  shown.height);
  };

  // The shown part is composed a band of tile rows at a time, each band
  // copied out to the output rows it completes; rows that output rows still
  // to come read are carried over to the next band. A band holds one tile
  // row and at most the rows one output row reads, so it stays in cache.
  // The band is refused where a bitmap of the whole shown part would be.
  if (std::int64_t{shown.width} * shown.height > core::kMaxBitmapPixels) return;
  const std::int64_t reads_per_row = (std::int64_t{from.height} + height - 1) / height + 1;
  const auto capacity =
      static_cast<std::int32_t>(std::min<std::int64_t>(shown.height, 256 + reads_per_row));
  Bitmap band;
  if (!band.SetWidth(shown.width) || !band.SetHeight(capacity)) return;
  const std::uint32_t brush = band.BrushColor();
  const platform::Surface band_surface = SurfaceOf(band.get());
  const platform::Surface output = SurfaceOf(bitmap);

  // Output rows past the bitmap are never drawn, so no source row is kept
  // for them (the window may be far taller than the bitmap).
  const std::int64_t drawn = std::min<std::int64_t>(height, output.height);
  RectangleComposition composition(tile.column, tile.row, static_cast<std::int32_t>(last_column),
                                   static_cast<std::int32_t>(last_row), zoom, source);
  std::int64_t held_first = 0;  // the band holds shown rows held_first..held_end-1
  std::int64_t held_end = 0;
  std::int64_t next = 0;  // the first output row not yet drawn
  for (std::int64_t row = tile.row; row <= static_cast<std::int64_t>(last_row); ++row) {
    const std::int64_t row_top = (row - tile.row) * 256 - shown.y;
    const std::int64_t end = std::clamp<std::int64_t>(row_top + 256, 0, shown.height);
    const bool on_map = row >= composition.FirstRowOnMap() && row <= composition.LastRowOnMap();
    if (end <= held_end && !on_map) continue;
    if (end > held_end) {
      // Drop the rows no output row still to come reads; fill the new ones.
      const std::int64_t keep = std::clamp<std::int64_t>(next < drawn ? first_read(next) : held_end,
                                                         held_first, held_end);
      const auto kept = static_cast<int>(held_end - keep);
      if (kept + (end - held_end) > capacity) return;  // never: a band holds what it must
      // A band of no columns has no pixels (its rows are null).
      const std::size_t row_bytes = static_cast<std::size_t>(shown.width) * sizeof(std::uint32_t);
      if (band_surface.pixels != nullptr) {
        for (int y = 0; y < kept; ++y) {
          std::memmove(band_surface.Row(y),
                       band_surface.Row(static_cast<int>(keep - held_first) + y), row_bytes);
        }
        std::fill_n(band_surface.Row(kept), shown.width, brush);
        for (int y = kept + 1; y < kept + static_cast<int>(end - held_end); ++y) {
          std::memcpy(band_surface.Row(y), band_surface.Row(kept), row_bytes);
        }
      }
      held_first = keep;
      held_end = end;
    }
    platform::Surface held = band_surface;
    held.height = static_cast<int>(held_end - held_first);
    composition.ComposeRow(
        row, held, {shown.x, static_cast<int>(shown.y + held_first), shown.width, held.height});
    // The output rows whose source rows are all composed now.
    std::int64_t done = next;
    while (done < drawn && end_read(done) <= held_end) ++done;
    if (done > next) {
      platform::Surface rows = output;
      rows.pixels = output.Row(static_cast<int>(next));
      rows.height = static_cast<int>(done - next);
      platform::StretchCopy(
          rows, {0, static_cast<int>(-next), width, height}, held,
          {from.x, static_cast<int>(from.y - held_first), from.width, from.height});
    }
    next = done;
  }
}

}  // namespace quilt::mosaic
