#include "cli/arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "cli/errors.h"
#include "core/limits.h"
#include "core/tile_name.h"
#include "core/web_numbering.h"
#include "quilt/quilt.h"

namespace quilt::tool {

int64_t ParseInteger(const std::string& option, const std::string& text, int64_t min, int64_t max) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || stop != end ||
      (error != std::errc() && error != std::errc::result_out_of_range))
    throw UsageError(option + ": \"" + text + "\" is not a number");
  if (error == std::errc::result_out_of_range || value < min || value > max)
    throw UsageError(option + ": " + text + " is out of range " + std::to_string(min) + ".." +
                     std::to_string(max));
  return value;
}

double ParseReal(const std::string& option, const std::string& text, double min, double max) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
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
  const std::string text = e.what();
  return text.substr(text.find(": ") + 2);
}

}  // namespace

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

BoundingBox ParseBbox(const std::vector<std::string>& values) {
  if (values.size() != 4) throw UsageError("--bbox takes LAT1,LON1,LAT2,LON2");
  std::vector<double> numbers;
  for (size_t i = 0; i < 4; ++i) {
    const double limit = i % 2 == 0 ? 90.0 : 180.0;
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
  const int64_t last = int64_t{core::TilesPerSide(zoom)} - 1;
  int32_t v[4];
  for (size_t i = 0; i < 4; ++i)
    v[i] = static_cast<int32_t>(ParseInteger("--tiles", values[i], 0, last));
  return TileRect{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]),
                  std::max(v[1], v[3])};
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

}  // namespace quilt::tool
