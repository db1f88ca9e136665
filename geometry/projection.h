// Spherical Mercator arithmetic of the tiled world map. Every step rounds to
// single precision exactly where the results were defined to, because those
// points decide the last pixel and the last centimetre.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "core/limits.h"

#if defined(__SSE__)
#include <immintrin.h>
#endif

namespace quilt::geometry {

// 6 371 032 m held as the nearest single-precision value.
inline constexpr float kEarthRadiusCm = 637103232.0f;

namespace detail {
// Truncation toward zero, INT32_MIN when v is NaN or out of range.
inline std::int32_t TruncateToInt(float v) {
#if defined(__SSE__)
  return _mm_cvtt_ss2si(_mm_set_ss(v));
#else
  if (!(v > -2147483904.0f && v < 2147483648.0f)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
#endif
}

// Floor of a value known to lie inside the 32-bit range. float(t) is exact:
// below 2^24 every integer is a float, and above it v is already an integer.
inline std::int32_t FloorInRange(float v) {
  const auto t = static_cast<std::int32_t>(v);
  return v < static_cast<float>(t) ? t - 1 : t;
}
}  // namespace detail

// The largest integer not above v. Values beyond the 32-bit range saturate;
// NaN gives 0.
inline std::int32_t FloorToInt(float v) {
  // The truncating conversion yields INT32_MIN for NaN and for values
  // outside the 32-bit range, which the slow path sorts out.
  const std::int32_t t = detail::TruncateToInt(v);
  if (t == std::numeric_limits<std::int32_t>::min()) [[unlikely]] {
    if (std::isnan(v)) return 0;
    return v > 0.0f ? std::numeric_limits<std::int32_t>::max() : t;
  }
  // Truncation is the floor from 0 up. Testing the sign of v rather than
  // comparing v with float(t) keeps the conversion back off the path of
  // every non-negative value.
  if (v >= 0.0f) [[likely]]
    return t;
  return detail::FloorInRange(v);
}

// FloorToInt without branches, for vector loops: the same integers.
inline std::int32_t FloorToIntSelect(float v) {
  const double f = std::floor(static_cast<double>(v));
  const double low = -2147483648.0, high = 2147483647.0;
  const double clamped = f < low ? low : (f > high ? high : f);
  return static_cast<std::int32_t>(v == v ? clamped : 0.0);
}

struct Pixel {
  std::int32_t x;
  std::int32_t y;
};

struct Angle {
  float latitude;
  float longitude;
};

struct TileSplit {
  std::int32_t column;
  std::int32_t row;
  std::int32_t offset_x;
  std::int32_t offset_y;
};

namespace detail {

inline constexpr double kInv360 = 1.0 / 360.0;
inline constexpr double kInv180 = 1.0 / 180.0;
inline constexpr double kInvTwoPi = 1.0 / (2.0 * std::numbers::pi);
inline constexpr double kInvPi = 1.0 / std::numbers::pi;
inline constexpr double kPi = std::numbers::pi;
inline constexpr double kHalfPi = std::numbers::pi / 2.0;

// Rounds to single precision; marks the rounding points.
constexpr float Single(double v) { return static_cast<float>(v); }

// The scale values of a zoom level, each rounded to single precision and
// held as a double, since every use of them is double arithmetic.
struct Scale {
  double map_size;
  double half;
  double kx;  // pixels per degree of longitude
  double ky;  // pixels per radian
  // ky / 2, exact; x * 0.5 * ky equals x * half_ky since halving is exact.
  double half_ky;
};

constexpr Scale ScaleOf(std::int32_t tiles) {
  Scale s{};
  s.map_size = Single(static_cast<double>(tiles) * core::kTileSizePixels);
  s.half = Single(s.map_size * 0.5);
  s.kx = Single(s.map_size * kInv360);
  s.ky = Single(s.map_size * kInvTwoPi);
  s.half_ky = 0.5 * s.ky;
  return s;
}

// The same values for every zoom level 1..31, worked out once by the
// compiler (the rounding is the same), so that a call does no scale
// arithmetic in front of its own.
inline constexpr std::array<Scale, core::kMaxZoom + 1> kScales = [] {
  std::array<Scale, core::kMaxZoom + 1> scales{};
  for (std::int32_t zoom = core::kMinZoom; zoom <= core::kMaxZoom; ++zoom) {
    scales[static_cast<std::size_t>(zoom)] = ScaleOf(core::TilesPerSide(zoom));
  }
  return scales;
}();

}  // namespace detail

namespace detail {
// The C library's functions, which the exports' results are defined by.
struct LibraryMath {
  static double Sin(double x) { return std::sin(x); }
  static double Log(double x) { return std::log(x); }
  static double Exp(double x) { return std::exp(x); }
  static double Atan(double x) { return std::atan(x); }
};

// The steps of the pixel formulas at a zoom level's scale values, shared
// with libquilt-bulk's vectorised loops, which run them over their own Math
// and check the roundings to single precision.
inline float PixelXValue(float longitude, double kx, double half) {
  return Single(static_cast<double>(longitude) * kx + half);
}
// The sine of a latitude before its rounding to single precision.
template <class Math>
double UnroundedSine(float latitude) {
  return Math::Sin(static_cast<double>(latitude) * kInv180 * kPi);
}
// The pixel y of a rounded sine before its rounding to single precision.
template <class Math>
double UnroundedPixelY(float sine, double half, double half_ky) {
  const double ratio = (1.0 + sine) / (1.0 - sine);
  return half - Math::Log(ratio) * half_ky;
}
}  // namespace detail

// Latitude and longitude in degrees to the global pixel at a zoom level, one
// coordinate at a time (x needs no latitude, y no longitude). Outside 1..31:
// 0. A latitude whose sine rounds to +1 (-1) gives the most negative
// (positive) y: the ratio's infinity or 0 saturates in FloorToInt.
inline std::int32_t PixelX(float longitude, std::int32_t zoom) {
  using namespace detail;
  if (!core::IsMapZoom(zoom)) [[unlikely]]
    return 0;
  const Scale& s = kScales[static_cast<std::size_t>(zoom)];
  return FloorToInt(PixelXValue(longitude, s.kx, s.half));
}

inline std::int32_t PixelY(float latitude, std::int32_t zoom) {
  using namespace detail;
  if (!core::IsMapZoom(zoom)) [[unlikely]]
    return 0;
  const Scale& s = kScales[static_cast<std::size_t>(zoom)];
  const float sine = Single(UnroundedSine<LibraryMath>(latitude));
  return FloorToInt(Single(UnroundedPixelY<LibraryMath>(sine, s.half, s.half_ky)));
}

inline Pixel BitmapCoord(float latitude, float longitude, std::int32_t zoom) {
  return {PixelX(longitude, zoom), PixelY(latitude, zoom)};
}

namespace detail {
// The longitude of a pixel column at a zoom level's scale values (shared
// with libquilt-bulk's vectorised loop).
inline float LongitudeOf(std::int32_t x, double half, double kx) {
  return Single((static_cast<double>(x) - half) / kx);
}
}  // namespace detail

// Global pixel to the angle of its north-west corner, one coordinate at a
// time (the longitude needs no y, the latitude no x). Outside 1..31: 0.
inline float AngleLongitude(std::int32_t x, std::int32_t zoom) {
  using namespace detail;
  if (!core::IsMapZoom(zoom)) [[unlikely]]
    return 0.0f;
  const Scale& s = kScales[static_cast<std::size_t>(zoom)];
  return LongitudeOf(x, s.half, s.kx);
}

namespace detail {
// The latitude of a pixel row before its last rounding to single precision,
// at a zoom level's scale values, over the exponential and arc tangent of
// Math: libquilt-bulk's vectorised
// loop runs the same formula over its own functions and checks the rounding.
template <class Math>
double UnroundedLatitude(std::int32_t y, double half, double ky) {
  const float t = Single((static_cast<double>(y) - half) / -ky);
  const double atan_e = Math::Atan(Math::Exp(static_cast<double>(t)));
  return (2.0 * atan_e - kHalfPi) * 180.0 * kInvPi;
}
}  // namespace detail

inline float AngleLatitude(std::int32_t y, std::int32_t zoom) {
  using namespace detail;
  if (!core::IsMapZoom(zoom)) [[unlikely]]
    return 0.0f;
  const Scale& s = kScales[static_cast<std::size_t>(zoom)];
  return Single(UnroundedLatitude<LibraryMath>(y, s.half, s.ky));
}

inline Angle AngleCoord(std::int32_t x, std::int32_t y, std::int32_t zoom) {
  return {AngleLatitude(y, zoom), AngleLongitude(x, zoom)};
}

// Global pixel to its tile and the offset inside it, flooring toward minus
// infinity. Needs no zoom level.
inline TileSplit BlockNum(std::int32_t x, std::int32_t y) {
  constexpr double kInvTileSize = 0.00390625;  // exact
  TileSplit split;
  // |x / 256| stays below 2^23, so no range check is needed.
  split.column = detail::FloorInRange(static_cast<float>(x * kInvTileSize));
  split.row = detail::FloorInRange(static_cast<float>(y * kInvTileSize));
  // 32-bit wrap-around arithmetic on the stored values, as the offsets are defined.
  split.offset_x = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) -
                                             256u * static_cast<std::uint32_t>(split.column));
  split.offset_y = static_cast<std::int32_t>(static_cast<std::uint32_t>(y) -
                                             256u * static_cast<std::uint32_t>(split.row));
  return split;
}

// Centimetres of ground per pixel along the parallel of a latitude. Outside
// 1..31: 0.
std::int32_t Discret(float latitude, std::int32_t zoom);

}  // namespace quilt::geometry
