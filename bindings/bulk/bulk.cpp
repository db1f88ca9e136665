// The loops of quilt_bulk.h over the functions the geometry exports call.
#include <cstring>

#include "core/tile_name.h"
#include "geometry/projection.h"
#include "quilt_bulk.h"

using namespace quilt;

void quilt_bulk_pixel(const double* latitude, const double* longitude, const int32_t* zoom,
                      size_t zoom_step, size_t count, int32_t* x, int32_t* y) {
  for (size_t i = 0; i < count; ++i) {
    const int32_t z = zoom[i * zoom_step];
    x[i] = geometry::PixelX(static_cast<float>(longitude[i]), z);
    y[i] = geometry::PixelY(static_cast<float>(latitude[i]), z);
  }
}

void quilt_bulk_lat_lon(const int32_t* x, const int32_t* y, const int32_t* zoom, size_t zoom_step,
                        size_t count, float* latitude, float* longitude) {
  for (size_t i = 0; i < count; ++i) {
    const int32_t z = zoom[i * zoom_step];
    longitude[i] = geometry::AngleLongitude(x[i], z);
    latitude[i] = geometry::AngleLatitude(y[i], z);
  }
}

void quilt_bulk_tile(const int32_t* x, const int32_t* y, size_t count, int32_t* column,
                     int32_t* row, int32_t* offset_x, int32_t* offset_y) {
  for (size_t i = 0; i < count; ++i) {
    const geometry::TileSplit t = geometry::BlockNum(x[i], y[i]);
    column[i] = t.column;
    row[i] = t.row;
    offset_x[i] = t.offset_x;
    offset_y[i] = t.offset_y;
  }
}

void quilt_bulk_resolution(const double* latitude, const int32_t* zoom, size_t zoom_step,
                           size_t count, int32_t* resolution) {
  for (size_t i = 0; i < count; ++i) {
    resolution[i] = geometry::Discret(static_cast<float>(latitude[i]), zoom[i * zoom_step]);
  }
}

void quilt_bulk_tile_name(const int32_t* column, const int32_t* row, const int32_t* zoom,
                          size_t zoom_step, size_t count, char* names, size_t width) {
  for (size_t i = 0; i < count; ++i) {
    // Room for the deepest name and its NUL.
    char name[core::kMaxZoom + 1];
    core::BlockName(column[i], row[i], zoom[i * zoom_step], name);
    char* out = names + i * width;
    const size_t length = std::strlen(name);
    std::memcpy(out, name, length);
    std::memset(out + length, 0, width - length);
  }
}
