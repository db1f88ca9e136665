/*
 * Writes and reads tile databases through SQLite. The writer's constructor creates a partial file,
 * lays out the tables and opens one transaction; AddTile and SetMetadata work inside it, and
 * Commit ends it, closes the database, syncs the file and renames it over the target. Commit gives
 * up the connection, so it comes last and once. The reader opens a file read-only, looks up
 * metadata by name and streams the tile rows to a callback, leaving it to the caller to judge
 * them.
 */
#include "mbtiles/mbtiles.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "cli/errors.h"
#include "platform/file.h"

namespace quilt::tool {

MbtilesWriter::MbtilesWriter(std::string path, bool dedup)
    : path_(std::move(path)), partial_(path_ + ".partial"), dedup_(dedup) {
  // Made here, as every partial file is, so that nothing standing at its
  // path is written through; SQLite then opens the empty file, and no link
  // that takes its place.
  if (!platform::CreateExclusive(partial_).IsOpen()) {
    // The kind is asked only after the creation failed, to pick the message: something that is no
    // plain file is named for the user to remove.
    const platform::PathKind kind = platform::KindAt(partial_);
    if (kind != platform::PathKind::kNothing && kind != platform::PathKind::kPlainFile) {
      throw Failure(partial_ + ": " + platform::RefusedBecause(kind) + "; remove it");
    }
    throw Failure(partial_ + ": cannot create the file (held by another opener?)");
  }
  sqlite3* db = nullptr;
  const int opened =
      sqlite3_open_v2(partial_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // SQLite can hand back a connection even when the open fails, so db_ owns it before the result
  // is checked and the throw still closes it.
  db_.reset(db);
  if (opened != SQLITE_OK) throw Failure(path_ + ": cannot create the MBTiles file");
  // One transaction and no journal: the file is renamed into place only
  // when it is whole, so a crash costs only the partial file.
  Exec("PRAGMA journal_mode=OFF");
  // SQLite syncs nothing while the tiles go in; Commit syncs the finished file once.
  Exec("PRAGMA synchronous=OFF");
  // The page size only takes effect before the database has its first page, so this stays ahead of
  // the CREATE statements.
  Exec("PRAGMA page_size=4096");
  Exec("BEGIN");
  Exec("CREATE TABLE metadata (name TEXT, value TEXT)");
  Exec("CREATE UNIQUE INDEX name ON metadata (name)");
  if (!dedup_) {
    Exec(
        "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, "
        "tile_data BLOB)");
    // This index is what makes INSERT OR REPLACE replace: a tile added twice at one place keeps
    // the later bytes.
    Exec("CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row)");
    add_tile_ = Prepare(
        "INSERT OR REPLACE INTO tiles (zoom_level, tile_column, tile_row, tile_data) "
        "VALUES (?, ?, ?, ?)");
    // add_image_ and read_image_ stay null here; AddTile uses them only when dedup_ is set.
    return;
  }
  Exec("CREATE TABLE images (tile_data BLOB, tile_id TEXT)");
  // Serves the view's join and SameImage's look-up. As add_image_ is a plain INSERT, a second
  // image under one id is an error and not a silent replacement.
  Exec("CREATE UNIQUE INDEX images_id ON images (tile_id)");
  Exec(
      "CREATE TABLE map (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, "
      "tile_id TEXT)");
  Exec("CREATE UNIQUE INDEX map_index ON map (zoom_level, tile_column, tile_row)");
  // The view gives readers the same four columns as the plain table. It is an inner join, so a map
  // row without its image would not show up.
  Exec(
      "CREATE VIEW tiles AS SELECT map.zoom_level AS zoom_level, map.tile_column AS tile_column, "
      "map.tile_row AS tile_row, images.tile_data AS tile_data FROM map JOIN images ON "
      "images.tile_id = map.tile_id");
  add_tile_ = Prepare(
      "INSERT OR REPLACE INTO map (zoom_level, tile_column, tile_row, tile_id) "
      "VALUES (?, ?, ?, ?)");
  add_image_ = Prepare("INSERT INTO images (tile_data, tile_id) VALUES (?, ?)");
  read_image_ = Prepare("SELECT tile_data FROM images WHERE tile_id = ?");
}

Statement MbtilesWriter::Prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  // On an error SQLite leaves the statement null, so there is nothing to finalize before the
  // throw.
  if (sqlite3_prepare_v2(db_.get(), sql, -1, &statement, nullptr) != SQLITE_OK) {
    throw Failure(path_ + ": " + sqlite3_errmsg(db_.get()));
  }
  return Statement(statement);
}

MbtilesWriter::~MbtilesWriter() {
  // The statements go before the connection, which sqlite3_close won't close while one is alive.
  // Left to the members' own destructors, all this would happen after the file is removed below.
  // After Commit they are null and the resets do nothing.
  add_tile_.reset();
  add_image_.reset();
  read_image_.reset();
  db_.reset();
  // Also reached when Commit threw before its rename was done: the partial file goes and whatever
  // stood at path_ is left as it was.
  if (!committed_) std::remove(partial_.c_str());
}

void MbtilesWriter::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // The message is SQLite's allocation, so it is copied and freed before the throw; it can be
    // null.
    const std::string message = error != nullptr ? error : "failed";
    sqlite3_free(error);
    throw Failure(path_ + ": " + message);
  }
}

// The check AddTile hands to images_.Find: it compares against the blob stored in the database. A
// missing row is a Failure, not a mismatch, since AddTile registers an id only after inserting its
// image.
bool MbtilesWriter::SameImage(std::uint64_t tile_id, std::span<const std::byte> bytes) {
  sqlite3_stmt* s = read_image_.get();
  const std::string id = std::to_string(tile_id);
  sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  const int stepped = sqlite3_step(s);
  bool same = false;
  if (stepped == SQLITE_ROW) {
    // The blob before its length, as SQLite asks.
    const void* image = sqlite3_column_blob(s, 0);
    // Lengths are compared first, so memcmp can't run past the shorter one. An empty blob comes
    // back as a null pointer, which must not reach memcmp.
    same = static_cast<std::size_t>(sqlite3_column_bytes(s, 0)) == bytes.size() &&
           (bytes.empty() || std::memcmp(image, bytes.data(), bytes.size()) == 0);
  }
  // The reset ends the life of the blob pointer, so it follows the comparison; it precedes the
  // throw so that the statement is ready again either way.
  sqlite3_reset(s);
  if (stepped != SQLITE_ROW) throw Failure(path_ + ": cannot read back an image");
  return same;
}

void MbtilesWriter::AddTile(std::int32_t web_zoom, std::int32_t column, std::int32_t tms_row,
                            std::span<const std::byte> bytes) {
  sqlite3_stmt* s = add_tile_.get();
  sqlite3_bind_int(s, 1, web_zoom);
  sqlite3_bind_int(s, 2, column);
  sqlite3_bind_int(s, 3, tms_row);
  if (dedup_) {
    // Three tiles with contents A, B, A, where Find reports the repeat, give images 1 and 2 and
    // map rows pointing to 1, 2, 1. If A has 100 bytes, bytes_saved_ grows by 100.
    std::optional<std::uint64_t> image =
        images_.Find(bytes, [&](std::uint64_t id) { return SameImage(id, bytes); });
    if (image) {
      bytes_saved_ += bytes.size();
    } else {
      image = next_image_++;
      const std::string id = std::to_string(*image);
      sqlite3_stmt* add = add_image_.get();
      // SQLITE_STATIC spares a copy: the caller's bytes outlast the step below, and the next call
      // binds again before it steps.
      sqlite3_bind_blob64(add, 1, bytes.data(), bytes.size(), SQLITE_STATIC);
      sqlite3_bind_text(add, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      const int added = sqlite3_step(add);
      sqlite3_reset(add);
      if (added != SQLITE_DONE) throw Failure(path_ + ": " + sqlite3_errmsg(db_.get()));
      // Registered only once the insert has worked, so that an id offered by Find has a row to
      // compare with.
      images_.Add(bytes, *image);
    }
    // SQLITE_TRANSIENT makes SQLite copy the text, as the temporary string is gone before the step
    // runs.
    sqlite3_bind_text(s, 4, std::to_string(*image).c_str(), -1, SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_blob64(s, 4, bytes.data(), bytes.size(), SQLITE_STATIC);
  }
  const int stepped = sqlite3_step(s);
  // A reset keeps the bindings; that does no harm because each call binds all four again.
  sqlite3_reset(s);
  if (stepped != SQLITE_DONE) throw Failure(path_ + ": " + sqlite3_errmsg(db_.get()));
}

// Runs in the writer's open transaction, so the values arrive with the tiles. The unique index on
// name makes a repeated name replace its earlier value.
void MbtilesWriter::SetMetadata(const std::string& name, const std::string& value) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "INSERT OR REPLACE INTO metadata (name, value) VALUES (?, ?)",
                         -1, &raw, nullptr) != SQLITE_OK) {
    throw Failure(path_ + ": " + sqlite3_errmsg(db_.get()));
  }
  // Finalizes the statement on the throw too; one left alive would make the close in Commit fail.
  const Statement s(raw);
  sqlite3_bind_text(raw, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(raw, 2, value.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(raw) != SQLITE_DONE) throw Failure(path_ + ": " + sqlite3_errmsg(db_.get()));
}

void MbtilesWriter::Commit() {
  add_tile_.reset();
  add_image_.reset();
  read_image_.reset();
  Exec("COMMIT");
  // Closed by hand because the deleter of db_ would drop the result, and a failed close must stop
  // the rename.
  if (sqlite3_close(db_.release()) != SQLITE_OK) throw Failure(path_ + ": cannot close");
  // Synced before the rename, so that a power loss can't leave the final name on data that never
  // reached the disk.
  platform::File file = platform::OpenPlainRead(partial_);
  if (!file.IsOpen() || !file.Sync()) throw Failure(path_ + ": cannot flush");
  if (std::rename(partial_.c_str(), path_.c_str()) != 0) {
    throw Failure(path_ + ": cannot rename the finished file into place");
  }
  // From here on partial_ is no longer this writer's file, and the destructor leaves that name
  // alone.
  committed_ = true;
}

MbtilesReader::MbtilesReader(const std::string& path) : path_(path) {
  if (!platform::FileExists(path)) throw Failure(path + ": no such file");
  // SQLite's own open would wait on a pipe for a writer.
  if (!platform::OpenPlainRead(path).IsOpen()) {
    throw Failure(path + ": cannot be opened for reading (not a plain file, or no permission)");
  }
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  db_.reset(db);
  if (opened != SQLITE_OK) throw Failure(path + ": cannot open");
  sqlite3_stmt* raw = nullptr;
  // Preparing is enough: SQLite reads the schema and resolves the table without running the query,
  // so an empty tiles table passes. A file that is no database can get through the open, which
  // reads lazily, and is refused here.
  if (sqlite3_prepare_v2(db_.get(), "SELECT 1 FROM tiles LIMIT 1", -1, &raw, nullptr) !=
      SQLITE_OK) {
    throw Failure(path + ": not an MBTiles file (" + sqlite3_errmsg(db_.get()) + ")");
  }
  sqlite3_finalize(raw);
}

// A missing metadata table, an absent name and a NULL value all give nullopt, not a Failure. A
// value of another type comes back as its text, the integer 5 as "5".
std::optional<std::string> MbtilesReader::Metadata(const std::string& name) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "SELECT value FROM metadata WHERE name = ?", -1, &raw,
                         nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  const Statement s(raw);
  sqlite3_bind_text(raw, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(raw) != SQLITE_ROW) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(raw, 0);
  return text != nullptr ? std::optional<std::string>(reinterpret_cast<const char*>(text))
                         : std::nullopt;
}

namespace {

SqlType TypeOf(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return SqlType::kInteger;
    case SQLITE_FLOAT:
      return SqlType::kFloat;
    case SQLITE_TEXT:
      return SqlType::kText;
    case SQLITE_BLOB:
      return SqlType::kBlob;
    default:
      return SqlType::kNull;
  }
}

SqlInteger IntegerOf(sqlite3_stmt* statement, int column) {
  SqlInteger value{TypeOf(statement, column), 0};
  if (value.type == SqlType::kInteger) value.value = sqlite3_column_int64(statement, column);
  return value;
}

using Clock = std::chrono::steady_clock;

// Called by SQLite every few thousand steps of its machine: non-zero stops
// the query.
int PastDeadline(void* deadline) {
  // Points at ForEachTile's local deadline, which moves on with every row.
  return Clock::now() > *static_cast<Clock::time_point*>(deadline);
}

}  // namespace

void MbtilesReader::ForEachTile(std::size_t max_bytes,
                                const std::function<void(const MbtilesRow&)>& each) {
  // The length and type come without the bytes, so a huge tile_data is never
  // read into memory.
  const std::string sql =
      "SELECT zoom_level, tile_column, tile_row, typeof(tile_data), length(tile_data), "
      "CASE WHEN typeof(tile_data) = 'blob' AND length(tile_data) <= " +
      std::to_string(max_bytes) + " THEN tile_data END FROM tiles";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    throw Failure(path_ + ": " + sqlite3_errmsg(db_.get()));
  }
  const Statement s(raw);
  Clock::time_point deadline;
  sqlite3_progress_handler(db_.get(), 10000, PastDeadline, &deadline);
  // Takes the handler off on every way out, a throw from `each` included; otherwise the connection
  // would keep a pointer to a dead local.
  struct Unset {
    sqlite3* db;
    ~Unset() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
  } unset{db_.get()};
  int stepped;
  // The deadline is renewed before each step, so time spent in `each` doesn't count and a long
  // table may take any total time.
  while (deadline = Clock::now() + std::chrono::seconds(kRowSeconds),
         (stepped = sqlite3_step(raw)) == SQLITE_ROW) {
    MbtilesRow row;
    row.zoom_level = IntegerOf(raw, 0);
    row.tile_column = IntegerOf(raw, 1);
    row.tile_row = IntegerOf(raw, 2);
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(raw, 3));
    const std::string_view type_name = type != nullptr ? type : "null";
    // Taken from typeof and not from the last column, which is NULL for an oversized blob as well
    // as for a value that is no blob.
    row.data_type = type_name == "blob"      ? SqlType::kBlob
                    : type_name == "integer" ? SqlType::kInteger
                    : type_name == "real"    ? SqlType::kFloat
                    : type_name == "text"    ? SqlType::kText
                                             : SqlType::kNull;
    // With max_bytes 1000, a blob of 5000 bytes arrives as kBlob with data_size 5000 and empty
    // data.
    row.data_size = sqlite3_column_int64(raw, 4);
    const void* blob = sqlite3_column_blob(raw, 5);
    const int size = sqlite3_column_bytes(raw, 5);
    // The span points into SQLite's memory and dies with the next step: `each` must copy what it
    // wants to keep.
    row.data = std::span<const std::byte>(static_cast<const std::byte*>(blob),
                                          blob != nullptr ? static_cast<std::size_t>(size) : 0);
    each(row);
  }
  // SQLite ends a step with this code when the progress handler returns non-zero.
  if (stepped == SQLITE_INTERRUPT) {
    throw Failure(path_ + ": the tiles query gave no row for " + std::to_string(kRowSeconds) +
                  " s (a view without end?)");
  }
  if (stepped != SQLITE_DONE) throw Failure(path_ + ": " + sqlite3_errmsg(db_.get()));
}

}  // namespace quilt::tool
