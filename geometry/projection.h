// Spherical Mercator arithmetic of the tiled world map. Every step rounds to
// single precision exactly where the results were defined to, because those
// points decide the last pixel and the last centimetre.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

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
  return detail::FloorInRange(v);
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

// Latitude and longitude in degrees to the global pixel at a zoom level.
// Outside 1..31: (0, 0). A latitude whose sine rounds to +1 (-1) gives the
// most negative (positive) y rather than dividing by zero.
Pixel BitmapCoord(float latitude, float longitude, std::int32_t zoom);

// Global pixel to the angle of its north-west corner. Outside 1..31: (0, 0).
Angle AngleCoord(std::int32_t x, std::int32_t y, std::int32_t zoom);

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
