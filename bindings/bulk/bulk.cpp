// The loops of quilt_bulk.h over the functions the geometry exports call.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "core/tile_name.h"
#include "core/web_math.h"
#include "geometry/projection.h"
#include "quilt_bulk.h"
#include "quilt_bulk_loop.h"

using namespace quilt;

namespace {

// core/web_math's exponential and arc tangent, which vectorise, for the
// exports' latitude formula.
struct WebMath {
  static double Sin(double v) { return core::web_math::Sin(v); }
  static double Log(double v) { return core::web_math::Log(v); }
  static double Exp(double v) { return core::web_math::Exp(v); }
  static double Atan(double v) { return core::web_math::Atan(v); }
};

// How far the latitude over WebMath may lie from the exports' (over the C
// library's functions) before its rounding to single precision. Each
// function is within 2 units in the last place of the C library's
// (tests/core/web_math_test): atan(exp t) within 7e-16, 2 atan - pi/2 and
// the scaling to degrees each rounding to within an ulp of their own (at
// most 5.7e-14 at 282, 1.4e-14 at 90 degrees): 1.2e-13 degrees at most, and
// a margin of 8 on that.
constexpr double kLatitudeSlack = 1e-12;

// The same for the pixel formula, relative. The sine over WebMath is within
// 2 units in the last place of the C library's (2^-51 of it); the pixel y,
// half - log(ratio) * half_ky, within 2 of the logarithm's, carried by the
// product, and an ulp of the product and of the difference each: below
// 2^-50 of (half + 2 |y|). A margin of 4 and more on both.
constexpr double kSineSlack = 0x1p-48;
constexpr double kPixelSlack = 0x1p-48;

// Whether every double within slack of v rounds to the same float: then the
// exports' value, which lies within slack of v, rounds as v does.
inline bool SameSingle(double v, double slack) {
  return static_cast<float>(v - slack) == static_cast<float>(v + slack);
}

// One scale value of every zoom level 0..31 (0 holds zeros), in an array
// of its own: a vector loop gathers doubles from it.
template <double geometry::detail::Scale::*field>
constexpr std::array<double, core::kMaxZoom + 1> Column() {
  std::array<double, core::kMaxZoom + 1> column{};
  for (size_t z = 0; z < column.size(); ++z) column[z] = geometry::detail::kScales[z].*field;
  return column;
}
constexpr auto kHalf = Column<&geometry::detail::Scale::half>();
constexpr auto kKx = Column<&geometry::detail::Scale::kx>();
constexpr auto kKy = Column<&geometry::detail::Scale::ky>();
constexpr auto kHalfKy = Column<&geometry::detail::Scale::half_ky>();

// Points per block of the latitude loop: its doubts fit on the stack.
constexpr size_t kBlock = 1024;

// One block of quilt_bulk_lat_lon, vectorised: the exports' formulas, the
// latitude over WebMath, each element it can't be sure of marked in unsure.
// kStep is the zoom levels' step (0: one for all, 1: one each), known to the
// compiler so that it loads them as a vector.
template <size_t kStep>
inline void AnglesBlock(const int32_t* x, const int32_t* y, const int32_t* zoom, size_t count,
                        float* latitude, float* longitude, int64_t* unsure) {
  for (size_t i = 0; i < count; ++i) {
    const int32_t z = zoom[i * kStep];
    // core::IsMapZoom without its branch.
    const bool map = static_cast<uint32_t>(z - core::kMinZoom) <=
                     static_cast<uint32_t>(core::kMaxZoom - core::kMinZoom);
    // Some zoom level's scale for any z (a zoom level without a map gives 0
    // whatever it computes), loaded without a condition.
    const auto level = static_cast<size_t>(z) & core::kMaxZoom;
    const double half = kHalf[level];
    // Everything worked out before the selects, which can then be vector
    // blends.
    const double v = geometry::detail::UnroundedLatitude<WebMath>(y[i], half, kKy[level]);
    const auto lat = static_cast<float>(v);
    const float lon = geometry::detail::LongitudeOf(x[i], half, kKx[level]);
    const bool sure = SameSingle(v, kLatitudeSlack);
    latitude[i] = map ? lat : 0.0f;
    longitude[i] = map ? lon : 0.0f;
    unsure[i] = map & !sure;
  }
}

QUILT_VECTOR_LOOP void AnglesOneZoom(const int32_t* x, const int32_t* y, const int32_t* zoom,
                                     size_t count, float* latitude, float* longitude,
                                     int64_t* unsure) {
  AnglesBlock<0>(x, y, zoom, count, latitude, longitude, unsure);
}

QUILT_VECTOR_LOOP void AnglesEachZoom(const int32_t* x, const int32_t* y, const int32_t* zoom,
                                      size_t count, float* latitude, float* longitude,
                                      int64_t* unsure) {
  AnglesBlock<1>(x, y, zoom, count, latitude, longitude, unsure);
}

// One block of quilt_bulk_pixel, vectorised in the same way: the exports'
// formulas, the sine and logarithm over WebMath, each y that two roundings
// leave in doubt marked in unsure.
template <size_t kStep>
inline void PixelsBlock(const double* latitude, const double* longitude, const int32_t* zoom,
                        size_t count, int32_t* x, int32_t* y, int64_t* unsure) {
  using geometry::FloorToIntSelect;
  namespace detail = geometry::detail;
  for (size_t i = 0; i < count; ++i) {
    const int32_t z = zoom[i * kStep];
    const bool map = static_cast<uint32_t>(z - core::kMinZoom) <=
                     static_cast<uint32_t>(core::kMaxZoom - core::kMinZoom);
    const auto level = static_cast<size_t>(z) & core::kMaxZoom;
    const double half = kHalf[level];
    const int32_t px =
        FloorToIntSelect(detail::PixelXValue(static_cast<float>(longitude[i]), kKx[level], half));
    const double sine = detail::UnroundedSine<WebMath>(static_cast<float>(latitude[i]));
    const auto rounded_sine = static_cast<float>(sine);
    const double v = detail::UnroundedPixelY<WebMath>(rounded_sine, half, kHalfKy[level]);
    const int32_t py = FloorToIntSelect(static_cast<float>(v));
    // Both tests always run (no branch, so the loop vectorises).
    const unsigned sine_sure = SameSingle(sine, std::fabs(sine) * kSineSlack);
    const unsigned pixel_sure = SameSingle(v, (half + 2 * std::fabs(v)) * kPixelSlack);
    const bool sure = (sine_sure & pixel_sure) != 0;
    x[i] = map ? px : 0;
    y[i] = map ? py : 0;
    unsure[i] = map & !sure;
  }
}

QUILT_VECTOR_LOOP void PixelsOneZoom(const double* latitude, const double* longitude,
                                     const int32_t* zoom, size_t count, int32_t* x, int32_t* y,
                                     int64_t* unsure) {
  PixelsBlock<0>(latitude, longitude, zoom, count, x, y, unsure);
}

QUILT_VECTOR_LOOP void PixelsEachZoom(const double* latitude, const double* longitude,
                                      const int32_t* zoom, size_t count, int32_t* x, int32_t* y,
                                      int64_t* unsure) {
  PixelsBlock<1>(latitude, longitude, zoom, count, x, y, unsure);
}

}  // namespace

void quilt_bulk_pixel(const double* latitude, const double* longitude, const int32_t* zoom,
                      size_t zoom_step, size_t count, int32_t* x, int32_t* y) {
  int64_t unsure[kBlock];
  for (size_t start = 0; start < count; start += kBlock) {
    const size_t n = std::min(kBlock, count - start);
    const int32_t* zooms = zoom + start * zoom_step;
    (zoom_step == 0 ? PixelsOneZoom : PixelsEachZoom)(latitude + start, longitude + start, zooms, n,
                                                      x + start, y + start, unsure);
    for (size_t i = 0; i < n; ++i)
      if (unsure[i])
        y[start + i] =
            geometry::PixelY(static_cast<float>(latitude[start + i]), zooms[i * zoom_step]);
  }
}

void quilt_bulk_lat_lon(const int32_t* x, const int32_t* y, const int32_t* zoom, size_t zoom_step,
                        size_t count, float* latitude, float* longitude) {
  int64_t unsure[kBlock];
  for (size_t start = 0; start < count; start += kBlock) {
    const size_t n = std::min(kBlock, count - start);
    const int32_t* zooms = zoom + start * zoom_step;
    (zoom_step == 0 ? AnglesOneZoom : AnglesEachZoom)(x + start, y + start, zooms, n,
                                                      latitude + start, longitude + start, unsure);
    // Near a rounding edge, the exports' own functions decide (64 of the
    // 16.8 million rows of zoom levels 1 to 16).
    for (size_t i = 0; i < n; ++i)
      if (unsure[i])
        latitude[start + i] = geometry::AngleLatitude(y[start + i], zooms[i * zoom_step]);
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
