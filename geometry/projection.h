// Spherical Mercator arithmetic of the tiled world map. Every step rounds to
// single precision exactly where the results were defined to, because those
// points decide the last pixel and the last centimetre.
#pragma once

#include <cstdint>

namespace quilt::geometry {

inline constexpr int kTileSizePixels = 256;
// Zoom levels whose tiles per side fit a 32-bit signed integer.
inline constexpr int kMinZoom = 1;
inline constexpr int kMaxZoom = 31;
// 6 371 032 m held as the nearest single-precision value.
inline constexpr float kEarthRadiusCm = 637103232.0f;

inline bool IsValidZoom(std::int32_t zoom) { return zoom >= kMinZoom && zoom <= kMaxZoom; }

// 2^(zoom-1), the value of pow(2.0, zoom - 1) truncated; 0 for a zoom level
// outside 1..31.
std::int32_t TilesPerSide(std::int32_t zoom);

// The largest integer not above v. Values beyond the 32-bit range saturate;
// NaN gives 0.
std::int32_t FloorToInt(float v);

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
TileSplit BlockNum(std::int32_t x, std::int32_t y);

// Centimetres of ground per pixel along the parallel of a latitude. Outside
// 1..31: 0.
std::int32_t Discret(float latitude, std::int32_t zoom);

}  // namespace quilt::geometry
