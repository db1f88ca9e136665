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

#include "core/repeat_finder.h"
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
// With `dedup`, the tiles table is a view of two: `images` holds each
// distinct tile_data once under a tile_id, `map` each tile's tile_id, and
// tiles equal byte for byte share one image.
class MbtilesWriter {
 public:
  explicit MbtilesWriter(std::string path, bool dedup = false);
  ~MbtilesWriter();
  MbtilesWriter(const MbtilesWriter&) = delete;
  MbtilesWriter& operator=(const MbtilesWriter&) = delete;

  void AddTile(std::int32_t web_zoom, std::int32_t column, std::int32_t tms_row,
               std::span<const std::byte> bytes);
  void SetMetadata(const std::string& name, const std::string& value);
  // The bytes of the tiles that share an earlier tile's image.
  std::uint64_t bytes_saved() const { return bytes_saved_; }
  // Ends the transaction, flushes the file and renames it into place.
  void Commit();

 private:
  void Exec(const char* sql);
  Statement Prepare(const char* sql);
  // Whether the image of `tile_id` is `bytes`.
  bool SameImage(std::uint64_t tile_id, std::span<const std::byte> bytes);
  std::string path_;
  std::string partial_;
  Database db_;
  Statement add_tile_;  // to tiles, or with dedup to map
  Statement add_image_, read_image_;
  core::RepeatFinder images_;  // tile_ids by content
  std::uint64_t next_image_ = 1;
  std::uint64_t bytes_saved_ = 0;
  bool dedup_ = false;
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
