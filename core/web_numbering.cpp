/*
 * Converts between tile indexes whose zoom starts at 1 and web numberings whose z starts at 0,
 * with column and row carried over unchanged. The conversions from web form check their input and
 * may return nothing; those towards it take the tile as it is.
 */
#include "core/web_numbering.h"

#include "core/limits.h"

namespace quilt::core {

bool IsOnMap(const TileIndex& tile) {
  const std::int64_t side = TilesPerSide(tile.zoom);
  return side > 0 && tile.column >= 0 && tile.column < side && tile.row >= 0 && tile.row < side;
}

WebTile ToWeb(const TileIndex& tile) { return WebTile{tile.zoom - 1, tile.column, tile.row}; }

std::optional<TileIndex> FromWeb(const WebTile& web) {
  // Testing z first keeps z + 1 from overflowing below.
  if (web.z < kMinZoom - 1 || web.z > kMaxZoom - 1) return std::nullopt;
  const std::int64_t side = TilesPerSide(web.z + 1);
  if (web.x < 0 || web.x >= side || web.y < 0 || web.y >= side) return std::nullopt;
  return TileIndex{static_cast<std::int32_t>(web.x), static_cast<std::int32_t>(web.y), web.z + 1};
}

std::int64_t FlipRow(const TileIndex& tile) {
  return std::int64_t{TilesPerSide(tile.zoom)} - 1 - tile.row;
}

std::string Quadkey(const TileIndex& tile) {
  std::string key;
  // Zoom 3, column 2, row 1: level 2 gives bits 1 and 0, digit 1; level 1 gives 0 and 1, digit 2;
  // the key is "12".
  for (std::int32_t level = tile.zoom - 1; level >= 1; --level) {
    const int x_bit = (tile.column >> (level - 1)) & 1;
    const int y_bit = (tile.row >> (level - 1)) & 1;
    key.push_back(static_cast<char>('0' + x_bit + 2 * y_bit));
  }
  return key;
}

std::optional<TileIndex> TileOfQuadkey(std::string_view quadkey) {
  if (quadkey.size() > static_cast<std::size_t>(kMaxZoom - 1)) return std::nullopt;
  TileIndex tile{0, 0, static_cast<std::int32_t>(quadkey.size()) + 1};
  for (const char digit : quadkey) {
    if (digit < '0' || digit > '3') return std::nullopt;
    const int d = digit - '0';
    tile.column = (tile.column << 1) | (d & 1);
    tile.row = (tile.row << 1) | (d >> 1);
  }
  return tile;
}

}  // namespace quilt::core
