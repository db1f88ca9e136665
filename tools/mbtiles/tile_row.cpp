/*
 * Decides which rows of an MBTiles file become tiles and converts those to Quilt's numbering.
 * CheckMbtilesRow tests a row in steps that build on one another and stops at the first that
 * fails, whose reason becomes the refusal; RowLabel names a row for messages whether or not it
 * passes. No state is kept between rows.
 */
#include "mbtiles/tile_row.h"

#include <utility>

#include "core/limits.h"

namespace quilt::tool {
namespace {

// The words are those of SQLite's typeof, so a message matches what a query on the file shows.
const char* TypeName(SqlType type) {
  switch (type) {
    case SqlType::kInteger:
      return "integer";
    case SqlType::kFloat:
      return "real";
    case SqlType::kText:
      return "text";
    case SqlType::kBlob:
      return "blob";
    case SqlType::kNull:
      break;
  }
  return "null";
}

std::string Field(const char* name, const SqlInteger& value) {
  std::string text = name;
  text += ' ';
  text += value.type == SqlType::kInteger ? std::to_string(value.value) : TypeName(value.type);
  return text;
}

RowCheck Refuse(std::string why) { return RowCheck{std::nullopt, std::move(why)}; }

}  // namespace

RowCheck CheckMbtilesRow(const MbtilesRow& row) {
  // A real is cut and text read as 0 by SQLite's conversions: no number is
  // taken that the row does not hold as an integer.
  for (const auto& [name, value] :
       {std::pair{"zoom_level", &row.zoom_level}, std::pair{"tile_column", &row.tile_column},
        std::pair{"tile_row", &row.tile_row}}) {
    if (value->type != SqlType::kInteger) {
      return Refuse(std::string(name) + " is " + TypeName(value->type) + ", not an integer");
    }
  }
  // The web's z 0 is Quilt's zoom level 1.
  const std::int64_t web_zoom = row.zoom_level.value;
  // Tested in 64 bits, before the cast below: 4294967296 would otherwise be cut to web zoom 0 and
  // pass.
  if (web_zoom < 0 || web_zoom >= core::kMaxTileZoom) {
    return Refuse("z outside 0-" + std::to_string(core::kMaxTileZoom - 1));
  }
  const auto zoom = static_cast<std::int32_t>(web_zoom + 1);
  const std::int64_t side = core::TilesPerSide(zoom);
  const std::int64_t column = row.tile_column.value, tms_row = row.tile_row.value;
  if (column < 0 || column >= side || tms_row < 0 || tms_row >= side) {
    return Refuse("outside the map");
  }
  // The type comes before the size because SQLite's length counts characters, not bytes, for text.
  if (row.data_type != SqlType::kBlob) {
    return Refuse(std::string("tile_data is ") + TypeName(row.data_type) + ", not a blob");
  }
  if (row.data_size < 0 || static_cast<std::uint64_t>(row.data_size) > core::kMaxDownloadBytes) {
    return Refuse("larger than a tile may be (" + std::to_string(core::kMaxDownloadBytes) +
                  " bytes)");
  }
  // The reader leaves data empty for a blob over its own limit, so one that is allowed here but
  // was not read shows up as a size mismatch.
  if (row.data.size() != static_cast<std::uint64_t>(row.data_size)) {
    return Refuse("tile_data could not be read");
  }
  const core::TileFormat format = core::FormatOfTile(row.data);
  if (format == core::TileFormat::kOther) return Refuse("neither JPEG nor PNG");
  // TMS rows count from the south, so the row is flipped: with a side of 8, tms_row 0 becomes 7
  // and tms_row 2 becomes 5. The range check above makes both casts fit.
  return RowCheck{RowTile{zoom, static_cast<std::int32_t>(column),
                          static_cast<std::int32_t>(side - 1 - tms_row), format},
                  {}};
}

std::string RowLabel(const MbtilesRow& row) {
  return Field("zoom_level", row.zoom_level) + ", " + Field("tile_column", row.tile_column) + ", " +
         Field("tile_row", row.tile_row);
}

}  // namespace quilt::tool
