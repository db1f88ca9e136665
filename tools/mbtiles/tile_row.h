// The checks a row of an MBTiles tiles table passes before it is imported.
// Rows are outside data: SQLite gives each value any of its types, and a
// view can give anything. Pure, so that a fuzzer drives it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/tile_format.h"

namespace quilt::tool {

// SQLite's storage classes.
enum class SqlType { kInteger, kFloat, kText, kBlob, kNull };

struct SqlInteger {
  SqlType type = SqlType::kNull;
  std::int64_t value = 0;  // when type is kInteger
};

struct MbtilesRow {
  SqlInteger zoom_level, tile_column, tile_row;  // the web's zoom, TMS row
  SqlType data_type = SqlType::kNull;
  std::int64_t data_size = 0;       // the length of tile_data in bytes
  std::span<const std::byte> data;  // its bytes; empty when too large to be read
};

// A row's tile in Quilt's numbering: zoom level from 1, row from the north.
struct RowTile {
  std::int32_t zoom = 0, column = 0, row = 0;
  core::TileFormat format = core::TileFormat::kOther;
};

struct RowCheck {
  std::optional<RowTile> tile;
  std::string refusal;  // why there is no tile
};

// The tile of a row: integer zoom level, column and row on the map of web
// zoom levels 0 to core::kMaxTileZoom - 1, and a JPEG or PNG blob of at most
// core::kMaxDownloadBytes, the most a fetch takes as a tile.
RowCheck CheckMbtilesRow(const MbtilesRow& row);

// "zoom_level 3, tile_column 1, tile_row 2", a value that is no integer by
// its type ("zoom_level text").
std::string RowLabel(const MbtilesRow& row);

}  // namespace quilt::tool
