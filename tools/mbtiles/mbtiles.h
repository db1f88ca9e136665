// MBTiles 1.3 files (an SQLite database: a metadata table of name/value
// pairs, a tiles table of zoom_level, tile_column, tile_row, tile_data)
// through Debian's SQLite. Zoom levels and rows are the web's: zoom level 0
// is one tile, and tile_row counts from the south (TMS).
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "mbtiles/tile_row.h"

namespace quilt::tool {

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, SqliteClose>;
using Statement = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

// Writes a new MBTiles file: tiles go to a file beside `path`, which is
// renamed over `path` only by Commit, so a failed export leaves no file.
class MbtilesWriter {
 public:
  explicit MbtilesWriter(std::string path);
  ~MbtilesWriter();
  MbtilesWriter(const MbtilesWriter&) = delete;
  MbtilesWriter& operator=(const MbtilesWriter&) = delete;

  void AddTile(std::int32_t web_zoom, std::int32_t column, std::int32_t tms_row,
               std::span<const std::byte> bytes);
  void SetMetadata(const std::string& name, const std::string& value);
  // Ends the transaction, flushes the file and renames it into place.
  void Commit();

 private:
  void Exec(const char* sql);
  std::string path_;
  std::string partial_;
  Database db_;
  Statement add_tile_;
  bool committed_ = false;
};

// Opens an MBTiles file read-only; throws Failure naming it when it is no
// SQLite file or has no tiles table.
class MbtilesReader {
 public:
  explicit MbtilesReader(const std::string& path);
  std::optional<std::string> Metadata(const std::string& name);
  // Calls `each` for every row of the tiles table, as SQLite holds it; the
  // bytes of a tile_data longer than `max_bytes` are not read. Throws Failure
  // naming the file when SQLite takes longer than kRowSeconds for one row
  // (a view can compute without end).
  static constexpr int kRowSeconds = 10;
  void ForEachTile(std::size_t max_bytes, const std::function<void(const MbtilesRow&)>& each);

 private:
  std::string path_;
  Database db_;
};

}  // namespace quilt::tool
