/*
 * Turns the text of command-line options into checked numbers, zoom ranges, boxes and tile
 * rectangles, and throws UsageError naming the option when the text doesn't fit. ParseInteger and
 * ParseReal do the reading and the range checks, and the other parsers build on them. The
 * validators run the same parsers with an empty option name and hand the message back as a string,
 * so a check made while the command line is read and one made later agree.
 */
#include "cli/arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "cli/errors.h"
#include "core/limits.h"

namespace quilt::tool {

int64_t ParseInteger(const std::string& option, const std::string& text, int64_t min, int64_t max) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  // On overflow from_chars still moves `stop` past all the digits, so a number of 30 digits is
  // reported as out of range, while "12x" stops at the x and is not a number.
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
  // from_chars also reads "nan" and "inf". NaN is refused here, as it has no place in a range;
  // infinity goes on to the range check.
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
  // With an empty option the text starts with ": ", so the search finds position 0 and two
  // characters are cut. The parsers must keep that separator.
  const std::string text = e.what();
  return text.substr(text.find(": ") + 2);
}

}  // namespace

CLI::Validator IntegerIn(int64_t min, int64_t max) {
  return CLI::Validator(
      [min, max](std::string& text) {
        try {
          ParseInteger("", text, min, max);
          // To CLI11 an empty string means the value passed; any other is the error shown.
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

int ParseZ(const std::string& option, const std::string& text, int max_z) {
  try {
    return static_cast<int>(ParseInteger(option, text, 0, max_z));
  } catch (const UsageError& e) {
    // Depends on ParseInteger's wording: if "out of range" changes there, the hint is no longer
    // added.
    if (std::string(e.what()).find("out of range") == std::string::npos) throw;
    throw UsageError(std::string(e.what()) + " (z counts from 0, as on the web)");
  }
}

CLI::Validator ZIn(int max_z) {
  return CLI::Validator(
      [max_z](std::string& text) {
        try {
          ParseZ("", text, max_z);
          return std::string();
        } catch (const UsageError& e) {
          return WithoutOption(e);
        }
      },
      "0.." + std::to_string(max_z));
}

ZoomRange ParseZoomRange(const std::string& text, int max_z) {
  ZoomRange range;
  // The search starts at 1, so a leading minus isn't taken for the separator: "-3" reaches ParseZ
  // whole and is out of range. "5-9" splits into 5 and 9, and "5-" fails on its empty second half.
  const auto dash = text.find('-', 1);
  if (dash == std::string::npos) {
    range.first = range.last = ParseZ("--zoom", text, max_z);
  } else {
    range.first = ParseZ("--zoom", text.substr(0, dash), max_z);
    range.last = ParseZ("--zoom", text.substr(dash + 1), max_z);
  }
  if (range.first > range.last)
    throw UsageError("--zoom: " + text + " runs backwards (expected FIRST-LAST, FIRST <= LAST)");
  return range;
}

LngLatBox ParseBbox(const std::vector<std::string>& values) {
  if (values.size() != 4) throw UsageError("--bbox takes LAT1,LON1,LAT2,LON2");
  double v[4];
  for (size_t i = 0; i < 4; ++i) {
    // Even positions are latitudes, odd ones longitudes.
    const double limit = i % 2 == 0 ? 90.0 : 180.0;
    v[i] = ParseReal("--bbox", values[i], -limit, limit);
  }
  // Two opposite corners in any order: 50,30,40,20 gives west 20, south 40, east 30, north 50. The
  // box therefore never runs across the 180th meridian.
  return LngLatBox{std::min(v[1], v[3]), std::min(v[0], v[2]), std::max(v[1], v[3]),
                   std::max(v[0], v[2])};
}

LngLatBox ParseBounds(const std::vector<std::string>& values) {
  if (values.size() != 4) throw UsageError("--bounds takes WEST,SOUTH,EAST,NORTH");
  LngLatBox box;
  box.west = ParseReal("--bounds", values[0], -180, 180);
  box.south = ParseReal("--bounds", values[1], -90, 90);
  box.east = ParseReal("--bounds", values[2], -180, 180);
  box.north = ParseReal("--bounds", values[3], -90, 90);
  // Only south and north are compared; a west greater than east is passed on as given.
  if (box.south > box.north)
    throw UsageError("--bounds: south " + values[1] + " lies north of north " + values[3] +
                     " (the order is WEST,SOUTH,EAST,NORTH)");
  return box;
}

TileRect ParseTiles(const std::vector<std::string>& values, int z) {
  if (values.size() != 4) throw UsageError("--tiles takes X1,Y1,X2,Y2");
  // At z 3 columns and rows run 0..7. z must lie in 0..31: at 31 the last is 2147483647, the most
  // an int32_t holds.
  const int64_t last = (int64_t{1} << z) - 1;
  int32_t v[4];
  for (size_t i = 0; i < 4; ++i)
    v[i] = static_cast<int32_t>(ParseInteger("--tiles", values[i], 0, last));
  return TileRect{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]),
                  std::max(v[1], v[3])};
}

// Rows count southwards, so the first row gives the north edge and the last row the south edge.
LngLatBox BoundsOf(const TileRect& rect, int z) {
  const LngLatBox north_west = core::BoundsOfTile({z, rect.first_column, rect.first_row});
  const LngLatBox south_east = core::BoundsOfTile({z, rect.last_column, rect.last_row});
  return LngLatBox{north_west.west, south_east.south, south_east.east, north_west.north};
}

// Exactly one colon gets another appended: "host:8080" becomes "host:8080:". Text with none, or
// with two or more, is returned unchanged.
std::string ProxyString(const std::string& proxy) {
  if (std::count(proxy.begin(), proxy.end(), ':') == 1) return proxy + ":";
  return proxy;
}

}  // namespace quilt::tool
