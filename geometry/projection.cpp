#include "geometry/projection.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace quilt::geometry {
namespace {

constexpr double kInv360 = 1.0 / 360.0;
constexpr double kInv180 = 1.0 / 180.0;
constexpr double kInvTwoPi = 1.0 / (2.0 * std::numbers::pi);
constexpr double kInvPi = 1.0 / std::numbers::pi;
constexpr double kPi = std::numbers::pi;
constexpr double kHalfPi = std::numbers::pi / 2.0;

// Rounds to single precision; marks the rounding points.
inline float Single(double v) { return static_cast<float>(v); }

// The scale values, each rounded to single precision as a float.
struct Scale {
  float map_size;
  float half;
  float kx;  // pixels per degree of longitude
  float ky;  // pixels per radian
  // ky / 2, exact; x * 0.5 * ky equals x * half_ky since halving is exact.
  double half_ky;
};

inline Scale ScaleOf(std::int32_t tiles) {
  Scale s;
  s.map_size = Single(static_cast<double>(tiles) * core::kTileSizePixels);
  s.half = Single(s.map_size * 0.5);
  s.kx = Single(s.map_size * kInv360);
  s.ky = Single(s.map_size * kInvTwoPi);
  s.half_ky = 0.5 * static_cast<double>(s.ky);
  return s;
}

}  // namespace

Pixel BitmapCoord(float latitude, float longitude, std::int32_t zoom) {
  const std::int32_t tiles = core::TilesPerSide(zoom);
  if (tiles == 0) return {0, 0};
  const Scale s = ScaleOf(tiles);
  const double phi = static_cast<double>(latitude) * kInv180 * kPi;
  const float sine = Single(std::sin(phi));
  Pixel p;
  p.x = FloorToInt(Single(static_cast<double>(longitude) * s.kx + s.half));
  if (sine >= 1.0f) {
    p.y = std::numeric_limits<std::int32_t>::min();
  } else if (sine <= -1.0f) {
    p.y = std::numeric_limits<std::int32_t>::max();
  } else {
    const double ratio = (1.0 + sine) / (1.0 - sine);
    const double log_ratio = std::log(ratio);
    p.y = FloorToInt(Single(s.half - log_ratio * s.half_ky));
  }
  return p;
}

Angle AngleCoord(std::int32_t x, std::int32_t y, std::int32_t zoom) {
  const std::int32_t tiles = core::TilesPerSide(zoom);
  if (tiles == 0) return {0.0f, 0.0f};
  const Scale s = ScaleOf(tiles);
  const float t = Single((static_cast<double>(y) - s.half) / -static_cast<double>(s.ky));
  Angle a;
  a.longitude = Single((static_cast<double>(x) - s.half) / s.kx);
  const double e = std::exp(static_cast<double>(t));
  const double atan_e = std::atan(e);
  a.latitude = Single((2.0 * atan_e - kHalfPi) * 180.0 * kInvPi);
  return a;
}

std::int32_t Discret(float latitude, std::int32_t zoom) {
  const std::int32_t tiles = core::TilesPerSide(zoom);
  if (tiles == 0) return 0;
  const Scale s = ScaleOf(tiles);
  const double phi = static_cast<double>(latitude) * kPi * kInv180;
  const double cosine = std::cos(phi);
  const float ground = Single(cosine * kEarthRadiusCm);
  // The quotient is truncated as a double, not rounded to single first.
  const double resolution = static_cast<double>(ground) / static_cast<double>(s.ky);
  if (std::isnan(resolution)) return 0;
  return static_cast<std::int32_t>(resolution);
}

}  // namespace quilt::geometry
