#include "core/tile_name.h"

#include <cstring>

#include "core/limits.h"

namespace quilt::core {
namespace {

// Quarter letter by row bit * 2 + column bit.
constexpr char kQuarter[4] = {'q', 'r', 't', 's'};

constexpr unsigned Quarter(std::uint32_t row, std::uint32_t column, int bit) {
  return ((row >> bit) & 1u) * 2 + ((column >> bit) & 1u);
}

// The four letters of four levels, by row nibble * 16 + column nibble.
struct FourLetters {
  char text[256][4];
};

constexpr FourLetters MakeFourLetters() {
  FourLetters table{};
  for (unsigned row = 0; row < 16; ++row) {
    for (unsigned column = 0; column < 16; ++column) {
      for (int k = 0; k < 4; ++k)
        table.text[row << 4 | column][k] = kQuarter[Quarter(row, column, 3 - k)];
    }
  }
  return table;
}

constexpr FourLetters kFourLetters = MakeFourLetters();

}  // namespace

void BlockName(std::int32_t column, std::int32_t row, std::int32_t zoom, char* name) {
  const std::int32_t tiles = TilesPerSide(zoom);
  if (tiles == 0) {
    name[0] = '\0';
    return;
  }
  if (column < 0 || column > tiles - 1) {
    column %= tiles;
    if (column < 0) column += tiles;
  }
  // An unwrapped row above the map takes the upper half at every level and
  // one below it the lower half, so clamping it gives the same letters; the
  // halving steps then reduce to reading one bit of each index per level.
  if (row < 0) row = 0;
  if (row > tiles - 1) row = tiles - 1;
  const auto c = static_cast<std::uint32_t>(column);
  const auto r = static_cast<std::uint32_t>(row);
  name[0] = 't';
  char* out = name + 1;
  // Letters for bits zoom-2 down to 0: first the odd ones out one at a time,
  // then four per table look-up.
  const int letters = zoom - 1;
  int bit = letters - 1;
  for (; bit >= letters - letters % 4; --bit) *out++ = kQuarter[Quarter(r, c, bit)];
  for (bit -= 3; bit >= 0; bit -= 4) {
    std::memcpy(out, kFourLetters.text[((r >> bit) & 15u) << 4 | ((c >> bit) & 15u)], 4);
    out += 4;
  }
  *out = '\0';
}

std::string BlockName(std::int32_t column, std::int32_t row, std::int32_t zoom) {
  char name[kMaxZoom + 1];
  BlockName(column, row, zoom, name);
  return name;
}

std::optional<TileIndex> TileOfName(std::string_view name) {
  if (name.empty() || name.size() > static_cast<std::size_t>(kMaxZoom) || name[0] != 't') {
    return std::nullopt;
  }
  TileIndex tile;
  tile.zoom = static_cast<std::int32_t>(name.size());
  // Each letter after the first halves the tile.
  for (const char letter : name.substr(1)) {
    unsigned quarter = 0;
    while (quarter < 4 && kQuarter[quarter] != letter) ++quarter;
    if (quarter == 4) return std::nullopt;
    tile.column =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(tile.column) << 1 | (quarter & 1u));
    tile.row = static_cast<std::int32_t>(static_cast<std::uint32_t>(tile.row) << 1 | quarter >> 1);
  }
  return tile;
}

}  // namespace quilt::core

namespace quilt::core {

bool IsTileName(std::string_view name) {
  if (name.empty() || (name[0] | 0x20) != 't') return false;
  for (const char letter : name.substr(1)) {
    const char lower = static_cast<char>(letter | 0x20);
    if (lower < 'q' || lower > 't') return false;
  }
  return true;
}

}  // namespace quilt::core
