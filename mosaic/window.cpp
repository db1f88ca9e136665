#include "mosaic/window.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

  // The temporary bitmap holds only the window's source: the part of the
  // tile rectangle under it (an offset of -1 past 2^24 reaches left of the
  // rectangle, where nothing is drawn). Tiles the window doesn't show are
  // still looked up or fetched, as the whole rectangle is, but not decoded.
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
  Bitmap temporary;
  if (!temporary.SetWidth(shown.width) || !temporary.SetHeight(shown.height)) return;
  const platform::Surface composed = SurfaceOf(temporary.get());
  ComposeRectangle(tile.column, tile.row, static_cast<std::int32_t>(last_column),
                   static_cast<std::int32_t>(last_row), zoom, source, composed, shown);
  platform::StretchCopy(
      SurfaceOf(bitmap), {0, 0, width, height}, composed,
      {static_cast<int>(tile.offset_x - left), static_cast<int>(tile.offset_y - top),
       static_cast<int>(from_width), static_cast<int>(from_height)});
}

}  // namespace quilt::mosaic
