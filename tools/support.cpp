#include "support.h"

#include <sys/stat.h>
#if defined(_WIN32)
#include <direct.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "quilt/quilt.h"

namespace quilt::tool {

ZoomRange ParseZoomRange(const std::string& text, int max_zoom) {
  ZoomRange range;
  const auto bad = [&] {
    return UsageError("bad zoom range \"" + text + "\" (expected Z or FIRST-LAST within 1-" +
                      std::to_string(max_zoom) + ")");
  };
  const auto number = [&](const std::string& part) {
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string::npos)
      throw bad();
    return std::stoi(part);
  };
  const auto dash = text.find('-');
  if (dash == std::string::npos) {
    range.first = range.last = number(text);
  } else {
    range.first = number(text.substr(0, dash));
    range.last = number(text.substr(dash + 1));
  }
  if (range.first < 1 || range.last > max_zoom || range.first > range.last) throw bad();
  return range;
}

BoundingBox ParseBoundingBox(const std::vector<double>& values) {
  if (values.size() != 4) throw UsageError("--bbox takes LAT1,LON1,LAT2,LON2");
  for (size_t i = 0; i < 4; ++i) {
    const double limit = i % 2 == 0 ? 90.0 : 180.0;
    if (!std::isfinite(values[i]) || std::fabs(values[i]) > limit)
      throw UsageError("--bbox: " + std::to_string(values[i]) + " is no " +
                       (i % 2 == 0 ? "latitude" : "longitude"));
  }
  BoundingBox box;
  box.north = static_cast<float>(std::max(values[0], values[2]));
  box.south = static_cast<float>(std::min(values[0], values[2]));
  box.west = static_cast<float>(std::min(values[1], values[3]));
  box.east = static_cast<float>(std::max(values[1], values[3]));
  return box;
}

TileRect TilesOf(const BoundingBox& box, int zoom) {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0, ox = 0, oy = 0;
  _GetBitmapCoord(&x0, &y0, box.north, box.west, zoom);
  _GetBitmapCoord(&x1, &y1, box.south, box.east, zoom);
  TileRect rect;
  _GetBlockNum(&rect.first_column, &rect.first_row, &ox, &oy, x0, y0, zoom);
  _GetBlockNum(&rect.last_column, &rect.last_row, &ox, &oy, x1, y1, zoom);
  // The map's edges: longitude 180 lies one pixel past the last column, and
  // latitudes beyond the map's edge give rows off it.
  const int32_t last = static_cast<int32_t>((int64_t{1} << (zoom - 1)) - 1);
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
  const auto edge = [&](int32_t tile) {
    return static_cast<int32_t>((int64_t{tile} * core::kTileSizePixels) >> (zoom - pixel_zoom));
  };
  _GetAngleCoord(&box.north, &box.west, edge(rect.first_column), edge(rect.first_row), pixel_zoom);
  _GetAngleCoord(&box.south, &box.east, edge(rect.last_column + 1), edge(rect.last_row + 1),
                 pixel_zoom);
  return box;
}

std::string ProxyString(const std::string& proxy) {
  if (std::count(proxy.begin(), proxy.end(), ':') == 1) return proxy + ":";
  return proxy;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

void MakeDirectories(const std::string& path) {
  if (path.empty() || IsDirectory(path)) return;
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeDirectories(path.substr(0, slash));
#if defined(_WIN32)
  const int made = ::_mkdir(path.c_str());
#else
  const int made = ::mkdir(path.c_str(), 0777);
#endif
  if (made != 0 && errno != EEXIST)
    throw Failure(path + ": cannot make the directory: " + std::strerror(errno));
  if (!IsDirectory(path)) throw Failure(path + ": not a directory");
}

bool TileFiles::Write(const std::string& folder, const std::string& path,
                      std::span<const std::byte> bytes) {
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
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

namespace {

std::string Clock(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "--:--";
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
  if (!last && now - last_ < (terminal_ ? 0.1 : 1.0)) return;
  last_ = now;
  const double elapsed = now - start_;
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  const double left = rate > 0 ? static_cast<double>(total_ - done) / rate : -1;
  if (terminal_) {
    constexpr int kWidth = 30;
    const int filled =
        total_ > 0 ? static_cast<int>(kWidth * std::min<int64_t>(done, total_) / total_) : kWidth;
    std::fprintf(stderr, "\r%s [%s%s] %lld/%lld %s  %.0f %s/s  %s left ", what_.c_str(),
                 std::string(filled, '#').c_str(), std::string(kWidth - filled, '.').c_str(),
                 static_cast<long long>(done), static_cast<long long>(total_), unit_.c_str(), rate,
                 unit_.c_str(), Clock(left).c_str());
  } else {
    std::fprintf(stderr, "%s: %lld/%lld %s, %.0f %s/s, %s left\n", what_.c_str(),
                 static_cast<long long>(done), static_cast<long long>(total_), unit_.c_str(), rate,
                 unit_.c_str(), Clock(left).c_str());
  }
  std::fflush(stderr);
}

void Progress::Finish() {
  if (finished_) return;
  finished_ = true;
  if (terminal_ && last_ >= 0) std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace quilt::tool
