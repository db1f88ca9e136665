// Shared pieces of the `quilt` subcommands.
#pragma once

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/limits.h"
#include "fetch/tile_list.h"

namespace quilt::tool {

// A failure of the command (exit code 1); the message names the file or
// argument at fault and goes to stderr as one line.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A bad combination of arguments that the parser can't see (exit code 2).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a subcommand runs once the command line is parsed; returns the exit code.
using Action = std::function<int()>;

// Each adds its subcommand to app and sets *action when it is chosen.
void AddInfo(CLI::App& app, Action& action);
void AddGeo(CLI::App& app, Action& action);
void AddFetch(CLI::App& app, Action& action);
void AddPack(CLI::App& app, Action& action);
void AddRender(CLI::App& app, Action& action);
void AddWindow(CLI::App& app, Action& action);
void AddBookmarks(CLI::App& app, Action& action);
void AddServe(CLI::App& app, Action& action);
void AddExport(CLI::App& app, Action& action);
void AddImport(CLI::App& app, Action& action);
void AddCache(CLI::App& app, Action& action);
void AddTile(CLI::App& app, Action& action);

// The entry count of a complete compact cache, or -1.
int64_t CacheTileCount(const std::string& path);
// Why a compact cache could not be built, extended or opened, from the
// library's errno and the file itself: "no space left on device", "held by
// another process", "not a compact cache", "a build stopped part-way: run
// quilt cache recover", ...; else `what`, with errno's text when it is set.
std::string CacheFailure(const std::string& path, int error, const std::string& what);

struct ZoomRange {
  int first = 1;
  int last = 1;
};

// Numbers on the command line. Text that is no number is "not a number"; a
// number outside min..max is "out of range MIN..MAX"; both name `option`.
int64_t ParseInteger(const std::string& option, const std::string& text, int64_t min, int64_t max);
double ParseReal(const std::string& option, const std::string& text, double min, double max);

// The same checks as validators of CLI11 options (which run on the text
// before it is converted), so their messages are the same.
CLI::Validator IntegerIn(int64_t min, int64_t max);
CLI::Validator RealIn(double min, double max);

// "7" or "1-8" (inclusive), each within 1..max_zoom.
ZoomRange ParseZoomRange(const std::string& text, int max_zoom);

// A box of latitudes and longitudes, given by two opposite corners in any order.
struct BoundingBox {
  float north = 0, west = 0, south = 0, east = 0;
};
BoundingBox ParseBoundingBox(const std::vector<double>& values);

// --bounds W,S,E,N, the order GIS tools use: west <= east, south <= north.
BoundingBox ParseBounds(const std::vector<std::string>& values);
// --bbox LAT1,LON1,LAT2,LON2 as text, with the same checks as the numbers.
BoundingBox ParseBbox(const std::vector<std::string>& values);

// --tiles COLUMN1,ROW1,COLUMN2,ROW2 (corners in any order) at a zoom level,
// each on the map of that level.
TileRect ParseTiles(const std::vector<std::string>& values, int zoom);
// The tiles under a bounding box at a zoom level (1..23).
TileRect TilesOf(const BoundingBox& box, int zoom);

// The degrees of the outer edges of a rectangle of tiles (zoom 1..31).
BoundingBox BoundsOf(const TileRect& rect, int zoom);

// The proxy configuration string for the library. The library takes the port
// only when a ":" follows it, so "host:port" becomes "host:port:".
std::string ProxyString(const std::string& proxy);

// Makes a directory and its missing parents; throws Failure naming it.
void MakeDirectories(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsFile(const std::string& path);

// Tile files written into a folder tree (a tile store, an XYZ tree): each
// folder made once, a file already there kept unless forced, and each file
// replaced whole, unflushed like a fetched tile, so that other processes see
// the old tile or the new one, never a part.
class TileFiles {
 public:
  explicit TileFiles(bool force) : force_(force) {}
  // Writes `bytes` to `path` in `folder`; false when the file was there and
  // is kept. Throws Failure naming the file when it can't be written.
  bool Write(const std::string& folder, const std::string& path, std::span<const std::byte> bytes);
  // Prints the line of a store: tiles written, kept and left out. The exit
  // code: 1 when some were left out.
  int Report(const std::string& store, int64_t left_out) const;
  int64_t kept() const { return kept_; }

 private:
  bool force_;
  std::set<std::string> made_;
  int64_t written_ = 0;
  int64_t kept_ = 0;
};

// A progress display on stderr: a bar redrawn in place on a terminal, else a
// plain line about once a second.
class Progress {
 public:
  Progress(std::string what, int64_t total, std::string unit);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Update(int64_t done);
  void Finish();

 private:
  std::string what_;
  int64_t total_;
  std::string unit_;
  bool terminal_;
  double start_;
  double last_ = -1;
  int64_t done_ = 0;
  bool finished_ = false;
  bool printed_last_ = false;
};

// A JSON string literal of text, quotes included.
std::string JsonString(std::string_view text);

// Seconds on a monotonic clock.
double Now();

// Catches Ctrl-C (and SIGTERM) while alive, so a long command stops between
// steps and cleans up after itself instead of dying where it stands. One at
// a time.
class InterruptGuard {
 public:
  InterruptGuard();  // clears Interrupted()
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// Whether SIGINT or SIGTERM came since the guard was made; the flag itself
// for what waits on it.
bool Interrupted();
const std::atomic<bool>* InterruptFlag();

}  // namespace quilt::tool
