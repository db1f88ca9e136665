// The limits of the tiled world map, each with one meaning.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quilt::core {

inline constexpr int kTileSizePixels = 256;

// Zoom levels whose tiles per side fit a 32-bit signed integer: the map.
inline constexpr std::int32_t kMinZoom = 1;
inline constexpr std::int32_t kMaxZoom = 31;
// Deepest zoom level whose global pixels fit 32 bits.
inline constexpr std::int32_t kMaxPixelZoom = 23;
// Deepest zoom level that is fetched, composed and served: tile names of at
// most 27 letters.
inline constexpr std::int32_t kMaxTileZoom = 27;
// Deepest zoom level a compact cache holds: its keys have room for 20 letters.
inline constexpr std::int32_t kMaxCacheZoom = 20;

// Pixels a bitmap may hold.
inline constexpr std::int64_t kMaxBitmapPixels = std::int64_t{1} << 28;

// Longest body a tile download accepts: anything longer is not a tile.
inline constexpr std::size_t kMaxDownloadBytes = std::size_t{4} << 20;
// Largest tile file read from a tile store; a larger one counts as unreadable.
inline constexpr std::int64_t kMaxTileFileBytes = std::int64_t{64} << 20;

inline constexpr bool IsMapZoom(std::int32_t zoom) { return zoom >= kMinZoom && zoom <= kMaxZoom; }

// 2^(zoom-1), the value of pow(2.0, zoom - 1); 0 for a zoom level outside
// 1..31. pow is exact there, so a shift gives it without a libm call.
inline constexpr std::int32_t TilesPerSide(std::int32_t zoom) {
  return IsMapZoom(zoom) ? std::int32_t{1} << (zoom - 1) : 0;
}

}  // namespace quilt::core
