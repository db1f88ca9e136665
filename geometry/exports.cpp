// Geometry exports: pure computations, re-entrant, no state.
#include "core/tile_name.h"
#include "frame/guard.h"
#include "geometry/projection.h"
#include "quilt/quilt.h"

using namespace quilt;

QUILT_EXPORT void _GetBitmapCoord(int32_t* x, int32_t* y, float latitude, float longitude,
                                  int32_t zoom) {
  frame::Guard([&] {
    // x is stored before y is worked out, so that it isn't kept across the libm calls.
    *x = geometry::PixelX(longitude, zoom);
    *y = geometry::PixelY(latitude, zoom);
  });
}

QUILT_EXPORT void _GetAngleCoord(float* latitude, float* longitude, int32_t x, int32_t y,
                                 int32_t zoom) {
  frame::Guard([&] {
    // The longitude is stored before the latitude is worked out, so that it
    // isn't kept across the libm calls.
    *longitude = geometry::AngleLongitude(x, zoom);
    *latitude = geometry::AngleLatitude(y, zoom);
  });
}

QUILT_EXPORT void _GetBlockNum(int32_t* column, int32_t* row, int32_t* offset_x, int32_t* offset_y,
                               int32_t x, int32_t y, int32_t /*zoom*/) {
  frame::Guard([&] {
    const geometry::TileSplit t = geometry::BlockNum(x, y);
    *column = t.column;
    *row = t.row;
    *offset_x = t.offset_x;
    *offset_y = t.offset_y;
  });
}

QUILT_EXPORT int32_t _GetDiscret(float latitude, float /*longitude*/, int32_t zoom) {
  return frame::Guard(int32_t{-1}, [&] { return geometry::Discret(latitude, zoom); });
}

QUILT_EXPORT void _GetBlockName(int32_t column, int32_t row, int32_t zoom, char* name) {
  frame::Guard([&] { core::BlockName(column, row, zoom, name); });
}
