// Arbitrary bytes as a row of an MBTiles tiles table, as SQLite hands it to
// the import: one byte of types, three 64-bit values, then the tile_data
// bytes (a stated length past the limit stands for a blob too large to be
// read). A row passes the checks only as a JPEG or PNG tile on the map,
// whose numbers are the row's own; every other row has a reason.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "core/limits.h"
#include "core/tile_format.h"
#include "mbtiles/tile_row.h"

namespace {

using quilt::tool::SqlType;

SqlType TypeOf(unsigned bits) {
  static constexpr SqlType kTypes[] = {SqlType::kInteger, SqlType::kFloat, SqlType::kText,
                                       SqlType::kBlob, SqlType::kNull};
  return kTypes[bits % 5];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHead = 2 + 3 * 8;
  if (size < kHead) return 0;
  quilt::tool::MbtilesRow row;
  const unsigned types = data[0] | (unsigned{data[1]} << 8);
  quilt::tool::SqlInteger* const fields[] = {&row.zoom_level, &row.tile_column, &row.tile_row};
  for (int i = 0; i < 3; ++i) {
    fields[i]->type = TypeOf(types >> (3 * i));
    std::int64_t value = 0;
    std::memcpy(&value, data + 2 + 8 * i, 8);
    // Small values are the interesting ones: most rows keep to them.
    if (value >= 0 && ((types >> 13) & 1) == 0) value %= 64;
    fields[i]->value = value;
  }
  row.data_type = TypeOf(types >> 9);
  const std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data + kHead),
                                        size - kHead);
  row.data_size = static_cast<std::int64_t>(rest.size());
  row.data = rest;
  if ((types >> 12) & 1) {
    // Too large to be read: only its length is known.
    row.data_size = static_cast<std::int64_t>(quilt::core::kMaxDownloadBytes) + 1 +
                    static_cast<std::int64_t>(rest.size());
    row.data = {};
  }

  const quilt::tool::RowCheck check = quilt::tool::CheckMbtilesRow(row);
  if (quilt::tool::RowLabel(row).empty()) std::abort();
  if (!check.tile) {
    if (check.refusal.empty()) std::abort();
    return 0;
  }
  const quilt::tool::RowTile& tile = *check.tile;
  if (!check.refusal.empty()) std::abort();
  for (const quilt::tool::SqlInteger* field : fields) {
    if (field->type != SqlType::kInteger) std::abort();
  }
  if (row.data_type != SqlType::kBlob || row.data.size() > quilt::core::kMaxDownloadBytes ||
      tile.format != quilt::core::FormatOfTile(row.data) ||
      tile.format == quilt::core::TileFormat::kOther) {
    std::abort();
  }
  if (tile.zoom < 1 || tile.zoom > quilt::core::kMaxTileZoom) std::abort();
  const std::int64_t side = quilt::core::TilesPerSide(tile.zoom);
  if (tile.zoom - 1 != row.zoom_level.value || tile.column != row.tile_column.value ||
      side - 1 - tile.row != row.tile_row.value || tile.row < 0 || tile.row >= side ||
      tile.column < 0 || tile.column >= side) {
    std::abort();
  }
  return 0;
}
