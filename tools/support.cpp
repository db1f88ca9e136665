/*
 * Checks command-line text and turns it into numbers, zoom ranges, boxes and tile rectangles, and
 * gives long commands their directory making, tile writing, progress line and interrupt handling.
 * ParseInteger and ParseReal lie beneath the other text parsers and the CLI11 validators, which
 * keeps the error wording the same everywhere. TilesOf goes from degrees to tiles and BoundsOf
 * goes back. The interrupt flag and the saved signal handlers are shared by the whole process, so
 * a guard has to be made before the work that polls Interrupted().
 */
#include "support.h"

#include <sys/stat.h>
#if defined(_WIN32)
#include <direct.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "quilt/quilt.h"

namespace quilt::tool {

int64_t ParseInteger(const std::string& option, const std::string& text, int64_t min, int64_t max) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it can't use, so "12x" leaves stop short of end and is
  // refused. Overflow is let through here, so that a number of thirty digits is reported as out of
  // range and not as no number.
  if (text.empty() || stop != end ||
      (error != std::errc() && error != std::errc::result_out_of_range))
    throw UsageError(option + ": \"" + text + "\" is not a number");
  // On overflow from_chars leaves value at 0, which may lie within min..max, so the error code has
  // to be tested as well.
  if (error == std::errc::result_out_of_range || value < min || value > max)
    throw UsageError(option + ": " + text + " is out of range " + std::to_string(min) + ".." +
                     std::to_string(max));
  return value;
}

double ParseReal(const std::string& option, const std::string& text, double min, double max) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars accepts "nan", which has to be caught here; "inf" passes on to the range check.
  if (text.empty() || stop != end ||
      (error != std::errc() && error != std::errc::result_out_of_range) || std::isnan(value))
    throw UsageError(option + ": \"" + text + "\" is not a number");
  if (error == std::errc::result_out_of_range || !(value >= min && value <= max)) {
    char range[64];
    std::snprintf(range, sizeof range, "%g..%g", min, max);
    throw UsageError(option + ": " + text + " is out of range " + range);
  }
  return value;
}

namespace {

// The message of a UsageError without the option name ParseInteger put first.
std::string WithoutOption(const UsageError& e) {
  // The validators pass an empty option, so the message starts with ": " and the first match is at
  // 0, even if the quoted text holds another ": ".
  const std::string text = e.what();
  return text.substr(text.find(": ") + 2);
}

}  // namespace

// CLI11 takes an empty string as success and any other as the error message. The text itself is
// left unchanged.
CLI::Validator IntegerIn(int64_t min, int64_t max) {
  return CLI::Validator(
      [min, max](std::string& text) {
        try {
          ParseInteger("", text, min, max);
          return std::string();
        } catch (const UsageError& e) {
          return WithoutOption(e);
        }
      },
      "INT in " + std::to_string(min) + ".." + std::to_string(max));
}

// Works like IntegerIn, but the help label gives no range; the limits appear only in the error.
CLI::Validator RealIn(double min, double max) {
  return CLI::Validator(
      [min, max](std::string& text) {
        try {
          ParseReal("", text, min, max);
          return std::string();
        } catch (const UsageError& e) {
          return WithoutOption(e);
        }
      },
      "NUMBER");
}

ZoomRange ParseZoomRange(const std::string& text, int max_zoom) {
  ZoomRange range;
  // The search starts at 1 so that a leading minus is no separator: "-3" goes whole to
  // ParseInteger and is out of range. "3-" splits into "3" and an empty text, which is not a
  // number.
  const auto dash = text.find('-', 1);
  if (dash == std::string::npos) {
    range.first = range.last = static_cast<int>(ParseInteger("--zoom", text, 1, max_zoom));
  } else {
    range.first = static_cast<int>(ParseInteger("--zoom", text.substr(0, dash), 1, max_zoom));
    range.last = static_cast<int>(ParseInteger("--zoom", text.substr(dash + 1), 1, max_zoom));
  }
  if (range.first > range.last)
    throw UsageError("--zoom: " + text + " runs backwards (expected FIRST-LAST, FIRST <= LAST)");
  return range;
}

BoundingBox ParseBoundingBox(const std::vector<double>& values) {
  if (values.size() != 4) throw UsageError("--bbox takes LAT1,LON1,LAT2,LON2");
  for (size_t i = 0; i < 4; ++i) {
    // Even positions hold latitudes, odd ones longitudes.
    const double limit = i % 2 == 0 ? 90.0 : 180.0;
    // NaN compares false with the limit, so it needs the isfinite test.
    if (!std::isfinite(values[i]) || std::fabs(values[i]) > limit)
      throw UsageError("--bbox: " + std::to_string(values[i]) + " is no " +
                       (i % 2 == 0 ? "latitude" : "longitude"));
  }
  BoundingBox box;
  // Sorting lets the corners come in any order, but it also means that a box can't cross longitude
  // 180: 170 and -170 give the 340 degrees between them the other way round.
  box.north = static_cast<float>(std::max(values[0], values[2]));
  box.south = static_cast<float>(std::min(values[0], values[2]));
  box.west = static_cast<float>(std::min(values[1], values[3]));
  box.east = static_cast<float>(std::max(values[1], values[3]));
  return box;
}

BoundingBox ParseBbox(const std::vector<std::string>& values) {
  if (values.size() != 4) throw UsageError("--bbox takes LAT1,LON1,LAT2,LON2");
  std::vector<double> numbers;
  for (size_t i = 0; i < 4; ++i) {
    const double limit = i % 2 == 0 ? 90.0 : 180.0;
    // Checking here as text lets the message quote what was typed; ParseBoundingBox then sorts the
    // corners.
    numbers.push_back(ParseReal("--bbox", values[i], -limit, limit));
  }
  return ParseBoundingBox(numbers);
}

BoundingBox ParseBounds(const std::vector<std::string>& values) {
  if (values.size() != 4) throw UsageError("--bounds takes WEST,SOUTH,EAST,NORTH");
  const double west = ParseReal("--bounds", values[0], -180, 180);
  const double south = ParseReal("--bounds", values[1], -90, 90);
  const double east = ParseReal("--bounds", values[2], -180, 180);
  const double north = ParseReal("--bounds", values[3], -90, 90);
  // Unlike --bbox, swapped edges are refused, not sorted. Equal edges pass and give a box without
  // width.
  if (west > east)
    throw UsageError("--bounds: west " + values[0] + " lies east of east " + values[2] +
                     " (the order is WEST,SOUTH,EAST,NORTH)");
  if (south > north)
    throw UsageError("--bounds: south " + values[1] + " lies north of north " + values[3] +
                     " (the order is WEST,SOUTH,EAST,NORTH)");
  BoundingBox box;
  box.west = static_cast<float>(west);
  box.south = static_cast<float>(south);
  box.east = static_cast<float>(east);
  box.north = static_cast<float>(north);
  return box;
}

TileRect ParseTiles(const std::vector<std::string>& values, int zoom) {
  if (values.size() != 4) throw UsageError("--tiles takes COLUMN1,ROW1,COLUMN2,ROW2");
  // Columns and rows count from 0, so the last is one less than the tiles per side.
  const int64_t last = int64_t{core::TilesPerSide(zoom)} - 1;
  int32_t v[4];
  for (size_t i = 0; i < 4; ++i)
    v[i] = static_cast<int32_t>(ParseInteger("--tiles", values[i], 0, last));
  // Sorted per axis, so first <= last holds whichever opposite corners were given.
  return TileRect{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]),
                  std::max(v[1], v[3])};
}

TileRect TilesOf(const BoundingBox& box, int zoom) {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0, ox = 0, oy = 0;
  // The north-west corner gives the first tile and the south-east corner the last, as rows count
  // southwards. ox and oy only receive outputs that aren't needed here.
  _GetBitmapCoord(&x0, &y0, box.north, box.west, zoom);
  _GetBitmapCoord(&x1, &y1, box.south, box.east, zoom);
  TileRect rect;
  _GetBlockNum(&rect.first_column, &rect.first_row, &ox, &oy, x0, y0, zoom);
  _GetBlockNum(&rect.last_column, &rect.last_row, &ox, &oy, x1, y1, zoom);
  // The map's edges: longitude 180 lies one pixel past the last column, and
  // latitudes beyond the map's edge give rows off it.
  const int32_t last = static_cast<int32_t>((int64_t{1} << (zoom - 1)) - 1);
  // A level has 2^(zoom-1) tiles per side, so the last is 0 at zoom 1 and 3 at zoom 3. Clamping
  // turns a box off the map into tiles at its edge, not into an empty rectangle.
  const auto clip = [last](int32_t v) { return std::clamp(v, int32_t{0}, last); };
  rect.first_column = clip(rect.first_column);
  rect.last_column = clip(rect.last_column);
  rect.first_row = clip(rect.first_row);
  rect.last_row = clip(rect.last_row);
  return rect;
}

BoundingBox BoundsOf(const TileRect& rect, int zoom) {
  BoundingBox box;
  // Deeper than zoom 23 the edges' pixels pass 32 bits; there each tile edge is
  // still a whole pixel of zoom 23 (a tile is 2^8 pixels, at most 8 levels
  // deeper).
  const int pixel_zoom = std::min(zoom, core::kMaxPixelZoom);
  // The product is taken in 64 bits before the shift brings it down. Tile 3 at zoom 25 starts at
  // pixel 768, which shifted by 2 is pixel 192 of zoom 23. Up to zoom 23 the shift is 0.
  const auto edge = [&](int32_t tile) {
    return static_cast<int32_t>((int64_t{tile} * core::kTileSizePixels) >> (zoom - pixel_zoom));
  };
  _GetAngleCoord(&box.north, &box.west, edge(rect.first_column), edge(rect.first_row), pixel_zoom);
  // The far edge of the last tile is the near edge of the one after it, hence the + 1.
  _GetAngleCoord(&box.south, &box.east, edge(rect.last_column + 1), edge(rect.last_row + 1),
                 pixel_zoom);
  return box;
}

std::string ProxyString(const std::string& proxy) {
  // Exactly one colon is required, so "host" and "host:80:" pass unchanged.
  if (std::count(proxy.begin(), proxy.end(), ':') == 1) return proxy + ":";
  return proxy;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  // stat follows symbolic links, so a link to a directory counts. Any failure of stat, not just a
  // missing path, reads as false.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat info;
  // Whatever exists and is no directory counts, a device or pipe included.
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

void MakeDirectories(const std::string& path) {
  if (path.empty() || IsDirectory(path)) return;
  const auto slash = path.find_last_of('/');
  // Parents come first: "a/b/c" makes "a", then "a/b", then itself. A slash at position 0 is the
  // root and ends the recursion.
  if (slash != std::string::npos && slash > 0) MakeDirectories(path.substr(0, slash));
#if defined(_WIN32)
  const int made = ::_mkdir(path.c_str());
#else
  const int made = ::mkdir(path.c_str(), 0777);
#endif
  // EEXIST is no failure, since another process may have made the directory after the check above.
  if (made != 0 && errno != EEXIST)
    throw Failure(path + ": cannot make the directory: " + std::strerror(errno));
  // EEXIST also comes when a plain file has the name, which only this check tells apart.
  if (!IsDirectory(path)) throw Failure(path + ": not a directory");
}

bool TileFiles::Write(const std::string& folder, const std::string& path,
                      std::span<const std::byte> bytes) {
  // insert reports true only for a folder not seen before, which saves the file system checks for
  // later tiles.
  if (made_.insert(folder).second) MakeDirectories(folder);
  if (!force_ && platform::FileExists(path)) {
    ++kept_;
    return false;
  }
  if (!platform::ReplaceFileAtomically(path, bytes, platform::Flush::kUnsynced)) {
    throw Failure(path + ": cannot write the tile");
  }
  ++written_;
  return true;
}

int TileFiles::Report(const std::string& store, int64_t left_out) const {
  std::printf("%s: %lld tiles written, %lld kept as they were, %lld left out\n", store.c_str(),
              static_cast<long long>(written_), static_cast<long long>(kept_),
              static_cast<long long>(left_out));
  return left_out == 0 ? 0 : 1;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as below 0x20; as
    // unsigned they are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

double Now() {
  using Clock = std::chrono::steady_clock;
  // The clock's zero point is arbitrary, so only differences between two calls mean anything.
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

namespace {

// Set by Ctrl-C; long commands look at it between steps.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Only stores the flag, as little else is allowed in a signal handler.
void OnInterrupt(int) { g_interrupted = true; }

#if defined(_WIN32)
// Windows has no sigaction; the C runtime's signal() serves.
void (*g_old_int)(int) = nullptr;
void (*g_old_term)(int) = nullptr;
#else
// There is one slot per signal. A second guard made while one lives would save OnInterrupt over
// the real old handler, and the signals would stay caught after both are gone.
struct sigaction g_old_int = {};
struct sigaction g_old_term = {};
#endif

}  // namespace

InterruptGuard::InterruptGuard() {
  // Cleared before the handlers go in, so a signal that arrives just after them isn't lost.
  g_interrupted = false;
#if defined(_WIN32)
  g_old_int = std::signal(SIGINT, OnInterrupt);
  g_old_term = std::signal(SIGTERM, OnInterrupt);
#else
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // Restartable system calls resume after the signal instead of failing with EINTR; the command
  // learns of it at its next look at the flag.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &g_old_int);
  sigaction(SIGTERM, &action, &g_old_term);
#endif
}

InterruptGuard::~InterruptGuard() {
#if defined(_WIN32)
  std::signal(SIGINT, g_old_int);
  std::signal(SIGTERM, g_old_term);
#else
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
#endif
}

bool Interrupted() { return g_interrupted; }

const std::atomic<bool>* InterruptFlag() { return &g_interrupted; }

namespace {

// The terminal's width on stderr; 80 when it won't say.
size_t TerminalColumns() {
#if defined(_WIN32)
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) {
    // The window's edges are inclusive, hence the + 1.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return static_cast<size_t>(columns);
  }
#else
  winsize size = {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  return 80;
}

std::string Clock(double seconds) {
  // Update passes -1 when it has no rate to estimate from.
  if (!std::isfinite(seconds) || seconds < 0) return "--:--";
  // Rounds to the nearest second, so 59.6 shows as 1:00; 3725 shows as 1:02:05.
  const auto s = static_cast<int64_t>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  return text;
}

}  // namespace

// On a terminal last_ keeps its -1, so the first Update draws at once and Finish can tell whether
// a line was ever drawn.
Progress::Progress(std::string what, int64_t total, std::string unit)
    : what_(std::move(what)),
      total_(total),
      unit_(std::move(unit)),
      terminal_(::isatty(STDERR_FILENO) == 1),
      start_(Now()) {
  // Plain lines (a log, a pipe) start after the first second; short runs
  // print only their last line.
  if (!terminal_) last_ = start_;
}

Progress::~Progress() { Finish(); }

void Progress::Update(int64_t done) {
  done_ = done;
  const double now = Now();
  const bool last = done >= total_;
  // The final update skips the throttle, so the finished count is shown however soon it comes.
  if (!last && now - last_ < (terminal_ ? 0.1 : 1.0)) return;
  // Repeated calls at the full count print one final line.
  if (last && printed_last_) return;
  printed_last_ = last;
  last_ = now;
  const double elapsed = now - start_;
  // The average since the start: 50 of 200 done in 10 s is 5 per second, which leaves 30 s, shown
  // as 0:30.
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  const double left = rate > 0 ? static_cast<double>(total_ - done) / rate : -1;
  char tail[160];
  std::snprintf(tail, sizeof tail, " %lld/%lld %s  %.0f %s/s  %s left",
                static_cast<long long>(done), static_cast<long long>(total_), unit_.c_str(), rate,
                unit_.c_str(), Clock(left).c_str());
  if (terminal_) {
    // One column short of the width, so the line never wraps (a wrapped line
    // can't be redrawn with \r); the bar takes what the text leaves.
    const size_t width = TerminalColumns() - 1;
    std::string line = what_;
    // The 3 stands for the bar's " [" and "]".
    const size_t fixed = line.size() + 3 + std::strlen(tail);
    // With fewer than 5 columns to spare the bar is left out.
    if (fixed + 5 <= width) {
      const size_t bar = std::min<size_t>(40, width - fixed);
      // done is capped at total_, else filled could exceed bar and the unsigned subtraction below
      // would wrap. With 50 of 200 and 40 columns, 10 are filled. A total of 0 shows a full bar.
      const size_t filled = total_ > 0
                                ? bar * static_cast<size_t>(std::min<int64_t>(done, total_)) /
                                      static_cast<size_t>(total_)
                                : bar;
      line += " [" + std::string(filled, '#') + std::string(bar - filled, '.') + "]";
    }
    line += tail;
    if (line.size() > width) line.resize(width);
    // \033[K clears what a longer earlier line left to the right.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
  } else {
    std::fprintf(stderr, "%s:%s\n", what_.c_str(), tail);
  }
  std::fflush(stderr);
}

void Progress::Finish() {
  if (finished_) return;
  finished_ = true;
  // Leaves the redrawn line so that later output starts on its own. finished_ keeps an explicit
  // call followed by the destructor from adding a second newline.
  if (terminal_ && last_ >= 0) std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace quilt::tool
