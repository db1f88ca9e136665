#include "mbtiles/mbtiles.h"

#include <chrono>
#include <cstdio>
#include <string_view>

#include "cli/errors.h"
#include "platform/file.h"

namespace quilt::tool {

MbtilesWriter::MbtilesWriter(std::string path)
    : path_(std::move(path)), partial_(path_ + ".partial") {
  // Made here, as every partial file is, so that nothing standing at its
  // path is written through; SQLite then opens the empty file, and no link
  // that takes its place.
  if (!platform::CreateExclusive(partial_).IsOpen()) {
    const platform::PathKind kind = platform::KindAt(partial_);
    if (kind != platform::PathKind::kNothing && kind != platform::PathKind::kPlainFile) {
      throw Failure(partial_ + ": " + platform::RefusedBecause(kind) + "; remove it");
    }
    throw Failure(partial_ + ": cannot create the file (held by another opener?)");
  }
  sqlite3* db = nullptr;
  const int opened =
      sqlite3_open_v2(partial_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  db_.reset(db);
  if (opened != SQLITE_OK) throw Failure(path_ + ": cannot create the MBTiles file");
  // One transaction and no journal: the file is renamed into place only
  // when it is whole, so a crash costs only the partial file.
  Exec("PRAGMA journal_mode=OFF");
  Exec("PRAGMA synchronous=OFF");
  Exec("PRAGMA page_size=4096");
  Exec("BEGIN");
  Exec("CREATE TABLE metadata (name TEXT, value TEXT)");
  Exec("CREATE UNIQUE INDEX name ON metadata (name)");
  Exec(
      "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, "
      "tile_data BLOB)");
  Exec("CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row)");
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_.get(),
                         "INSERT OR REPLACE INTO tiles (zoom_level, tile_column, tile_row, "
                         "tile_data) VALUES (?, ?, ?, ?)",
                         -1, &statement, nullptr) != SQLITE_OK) {
    throw Failure(path_ + ": " + sqlite3_errmsg(db_.get()));
  }
  add_tile_.reset(statement);
}

MbtilesWriter::~MbtilesWriter() {
  add_tile_.reset();
  db_.reset();
  if (!committed_) std::remove(partial_.c_str());
}

void MbtilesWriter::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error != nullptr ? error : "failed";
    sqlite3_free(error);
    throw Failure(path_ + ": " + message);
  }
}

void MbtilesWriter::AddTile(std::int32_t web_zoom, std::int32_t column, std::int32_t tms_row,
                            std::span<const std::byte> bytes) {
  sqlite3_stmt* s = add_tile_.get();
  sqlite3_bind_int(s, 1, web_zoom);
  sqlite3_bind_int(s, 2, column);
  sqlite3_bind_int(s, 3, tms_row);
  sqlite3_bind_blob64(s, 4, bytes.data(), bytes.size(), SQLITE_STATIC);
  const int stepped = sqlite3_step(s);
  sqlite3_reset(s);
  if (stepped != SQLITE_DONE) throw Failure(path_ + ": " + sqlite3_errmsg(db_.get()));
}

void MbtilesWriter::SetMetadata(const std::string& name, const std::string& value) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "INSERT OR REPLACE INTO metadata (name, value) VALUES (?, ?)",
                         -1, &raw, nullptr) != SQLITE_OK) {
    throw Failure(path_ + ": " + sqlite3_errmsg(db_.get()));
  }
  const Statement s(raw);
  sqlite3_bind_text(raw, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(raw, 2, value.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(raw) != SQLITE_DONE) throw Failure(path_ + ": " + sqlite3_errmsg(db_.get()));
}

void MbtilesWriter::Commit() {
  add_tile_.reset();
  Exec("COMMIT");
  if (sqlite3_close(db_.release()) != SQLITE_OK) throw Failure(path_ + ": cannot close");
  platform::File file = platform::OpenPlainRead(partial_);
  if (!file.IsOpen() || !file.Sync()) throw Failure(path_ + ": cannot flush");
  if (std::rename(partial_.c_str(), path_.c_str()) != 0) {
    throw Failure(path_ + ": cannot rename the finished file into place");
  }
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
  if (sqlite3_prepare_v2(db_.get(), "SELECT 1 FROM tiles LIMIT 1", -1, &raw, nullptr) !=
      SQLITE_OK) {
    throw Failure(path + ": not an MBTiles file (" + sqlite3_errmsg(db_.get()) + ")");
  }
  sqlite3_finalize(raw);
}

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
  struct Unset {
    sqlite3* db;
    ~Unset() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
  } unset{db_.get()};
  int stepped;
  while (deadline = Clock::now() + std::chrono::seconds(kRowSeconds),
         (stepped = sqlite3_step(raw)) == SQLITE_ROW) {
    MbtilesRow row;
    row.zoom_level = IntegerOf(raw, 0);
    row.tile_column = IntegerOf(raw, 1);
    row.tile_row = IntegerOf(raw, 2);
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(raw, 3));
    const std::string_view type_name = type != nullptr ? type : "null";
    row.data_type = type_name == "blob"      ? SqlType::kBlob
                    : type_name == "integer" ? SqlType::kInteger
                    : type_name == "real"    ? SqlType::kFloat
                    : type_name == "text"    ? SqlType::kText
                                             : SqlType::kNull;
    row.data_size = sqlite3_column_int64(raw, 4);
    const void* blob = sqlite3_column_blob(raw, 5);
    const int size = sqlite3_column_bytes(raw, 5);
    row.data = std::span<const std::byte>(static_cast<const std::byte*>(blob),
                                          blob != nullptr ? static_cast<std::size_t>(size) : 0);
    each(row);
  }
  if (stepped == SQLITE_INTERRUPT) {
    throw Failure(path_ + ": the tiles query gave no row for " + std::to_string(kRowSeconds) +
                  " s (a view without end?)");
  }
  if (stepped != SQLITE_DONE) throw Failure(path_ + ": " + sqlite3_errmsg(db_.get()));
}

}  // namespace quilt::tool
