#include "mosaic/window.h"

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

  Bitmap temporary;
  CreateRectangleBitmap(tile.column, tile.row, static_cast<std::int32_t>(last_column),
                        static_cast<std::int32_t>(last_row), zoom, source, temporary.get());
  platform::StretchCopy(
      SurfaceOf(bitmap), {0, 0, width, height}, SurfaceOf(temporary.get()),
      {tile.offset_x, tile.offset_y, static_cast<int>(from_width), static_cast<int>(from_height)});
}

}  // namespace quilt::mosaic
