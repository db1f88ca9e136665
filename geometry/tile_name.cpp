#include "geometry/tile_name.h"

#include "geometry/projection.h"

namespace quilt::geometry {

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
  static constexpr char kQuarter[4] = {'q', 'r', 't', 's'};  // by row bit * 2 + column bit
  const auto c = static_cast<std::uint32_t>(column);
  const auto r = static_cast<std::uint32_t>(row);
  name[0] = 't';
  for (std::int32_t level = 1; level < zoom; ++level) {
    const int bit = zoom - 1 - level;
    name[level] = kQuarter[((r >> bit) & 1u) * 2 + ((c >> bit) & 1u)];
  }
  name[zoom] = '\0';
}

std::string BlockName(std::int32_t column, std::int32_t row, std::int32_t zoom) {
  char name[kMaxZoom + 1];
  BlockName(column, row, zoom, name);
  return name;
}

}  // namespace quilt::geometry
