/*
 * Turns a request target into a Route that says which kind of answer is due, and writes the
 * TileJSON text that points clients back at the tile paths. ParseRoute tries the fixed paths
 * first, then splits the rest at its slashes and passes the tile forms to WebTile or QuadkeyTile,
 * which convert web numbering to Quilt's. A Route starts as kNotFound, so returning one untouched
 * means 404, while Bad marks a target that is malformed. Nothing here keeps state or looks a tile
 * up.
 */
#include "serve/routes.h"

#include <cstdio>
#include <map>
#include <vector>

#include "core/limits.h"
#include "core/web_geometry.h"
#include "core/web_numbering.h"
#include "serve/http.h"
#include "serve/ogc.h"

namespace quilt::serve {
namespace {

std::optional<TileKind> KindOf(std::string_view word) {
  if (word == "satellite") return TileKind::kSatellite;
  if (word == "map") return TileKind::kMap;
  return std::nullopt;
}

Route Bad(std::string reason) {
  Route route;
  route.kind = RouteKind::kBad;
  route.reason = std::move(reason);
  return route;
}

// Splits "name.ext" off a last path segment; false when the extension is not
// an image's. The content type comes from the tile itself, so either works.
bool StripImageExtension(std::string_view& segment) {
  // The last dot counts, and the segment is left as it was when the extension is refused.
  const size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = segment.substr(dot + 1);
  if (ext != "jpg" && ext != "jpeg" && ext != "png" && ext != "webp") return false;
  segment = segment.substr(0, dot);
  return true;
}

// Takes "@2x" off a tile's name: the tile at twice the pixels a side.
int StripScale(std::string_view& segment) {
  constexpr std::string_view kDouble = "@2x";
  // The comparison is <= so that a bare "@2x" is not cut to an empty name. "5@2x" becomes "5" with
  // scale 2.
  if (segment.size() <= kDouble.size() || !segment.ends_with(kDouble)) return 1;
  segment.remove_suffix(kDouble.size());
  return 2;
}

// The web's (z, x, y) as a Quilt tile; 404 when off the map or too deep.
Route WebTile(TileKind kind, std::string_view z_text, std::string_view x_text,
              std::string_view y_text, bool tms) {
  const auto z = UnsignedNumber(z_text), x = UnsignedNumber(x_text), y = UnsignedNumber(y_text);
  if (!z || !x || !y) return Bad("tile coordinates must be unsigned decimals");
  Route route;
  // The web's z plus 1 is Quilt's zoom. This test must come before the cast below: z may have 12
  // digits, more than 32 bits hold.
  if (*z + 1 > core::kMaxTileZoom) return route;
  const auto index = core::FromWeb({static_cast<std::int32_t>(*z), *x, *y});
  if (!index) return route;
  // TMS counts rows from the south, so its row is flipped: at z 2, row 0 becomes row 3.
  auto tile = TileFromIndex(index->column, tms ? core::FlipRow(*index) : index->row, index->zoom);
  if (!tile) return route;
  route.kind = RouteKind::kTile;
  route.tile.kind = kind;
  route.tile.tile = std::move(*tile);
  return route;
}

// A quadkey: a bad digit is a malformed request, a key too deep a tile the
// server lacks.
Route QuadkeyTile(TileKind kind, std::string_view quadkey) {
  // Digits are checked before the length, so an overlong key with a bad digit is malformed rather
  // than not found.
  for (char c : quadkey)
    if (c < '0' || c > '3') return Bad("a quadkey holds only the digits 0 to 3");
  Route route;
  // A quadkey has one digit per web z, so its length plus 1 is Quilt's zoom.
  if (quadkey.size() + 1 > static_cast<size_t>(core::kMaxTileZoom)) return route;
  const auto index = core::TileOfQuadkey(quadkey);
  if (!index) return route;
  auto tile = TileFromIndex(index->column, index->row, index->zoom);
  if (!tile) return route;
  route.kind = RouteKind::kTile;
  route.tile.kind = kind;
  route.tile.tile = std::move(*tile);
  return route;
}

// The name becomes part of a path below the Leaflet folder. With no slash and no leading dot
// allowed, it can't be ".." or reach into another folder.
bool IsAssetName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
      return false;
  return true;
}

const char* KindWord(TileKind kind) { return kind == TileKind::kSatellite ? "satellite" : "map"; }

}  // namespace

std::optional<int64_t> UnsignedNumber(std::string_view text) {
  // Twelve digits stay far below the int64_t limit, so the sum below can't overflow. Leading zeros
  // pass: "007" gives 7.
  if (text.empty() || text.size() > 12) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The parts are views into path, so the caller's text must outlive them. A trailing slash adds no
// part, but a doubled one gives an empty part: "a/b/" yields "a", "b" and "a//b" yields "a", "",
// "b".
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Only the query of /kh and /mt is percent-decoded here; other paths are matched as they were
// sent.
Route ParseRoute(std::string_view target) {
  target = StripAuthority(target);
  const size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (path.empty() || path.front() != '/') return Bad("the target must begin with /");

  if (path == "/kh" || path == "/mt") {
    std::multimap<std::string, std::string> params;
    std::string_view rest = query;
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const size_t eq = pair.find('=');
      // Decoding comes after the split at & and =, so an encoded & or = stays inside its key or
      // value.
      auto key = PercentDecode(pair.substr(0, eq));
      auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      if (!key || !value) return Bad("malformed query");
      params.emplace(std::move(*key), std::move(*value));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    Route route;
    auto request = ParseTileRequest(path, params);
    if (!request) return route;  // the fetch's forms answer 404 for no tile
    route.kind = RouteKind::kTile;
    route.tile = std::move(*request);
    return route;
  }
  if (IsOgcPath(path)) {
    Route route;
    route.kind = RouteKind::kOgc;
    return route;
  }
  if (path == "/" || path == "/index.html") {
    Route route;
    route.kind = RouteKind::kViewer;
    return route;
  }
  if (path == "/metrics" || path == "/health" || path == "/ready") {
    Route route;
    route.kind = path == "/metrics"  ? RouteKind::kMetrics
                 : path == "/health" ? RouteKind::kHealth
                                     : RouteKind::kReady;
    return route;
  }
  // The path is longer than "/" by now, so there is at least one part and parts[0] exists.
  const auto parts = SplitPath(path.substr(1));
  if (parts.size() == 1 && parts[0].size() > 5 && parts[0].substr(parts[0].size() - 5) == ".json") {
    Route route;
    std::string_view name = parts[0].substr(0, parts[0].size() - 5);
    route.json_scale = StripScale(name);
    if (auto kind = KindOf(name)) {
      route.kind = RouteKind::kTileJson;
      route.json_kind = *kind;
    }
    return route;
  }
  if (parts[0] == "leaflet") {
    Route route;
    if (parts.size() == 2 && IsAssetName(parts[1])) {
      route.asset = std::string(parts[1]);
    } else if (parts.size() == 3 && parts[1] == "images" && IsAssetName(parts[2])) {
      route.asset = "images/" + std::string(parts[2]);
    } else {
      return route;
    }
    route.kind = RouteKind::kLeaflet;
    return route;
  }
  const bool tms = parts[0] == "tms", quadkey = parts[0] == "quadkey";
  // The index of the kind: 1 after a "tms" or "quadkey" prefix, otherwise 0.
  const size_t first = tms || quadkey ? 1 : 0;
  // A bare "/tms" or "/quadkey" has no part at that index.
  if (parts.size() <= first) return Route{};
  const auto kind = KindOf(parts[first]);
  if (!kind) return Route{};
  std::string_view last = parts.back();
  // A quadkey path has 3 parts, an XYZ path 4 and a TMS path 5, prefix included.
  if (parts.size() != (quadkey ? 3 : first + 4)) return Route{};
  if (!StripImageExtension(last)) return Bad("a tile ends in .jpg, .png or .webp");
  const int scale = StripScale(last);
  Route route = quadkey ? QuadkeyTile(*kind, last)
                        : WebTile(*kind, parts[first + 1], parts[first + 2], last, tms);
  route.tile.scale = scale;
  return route;
}

std::string TileJson(TileKind kind, const std::optional<Extent>& extent, const std::string& base,
                     int scale) {
  // Without an extent, the document is built from Extent's default values.
  const Extent e = extent.value_or(Extent{});
  core::TileSetExtent tiles;
  // TileJSON speaks the web's z, one less than Quilt's zoom.
  tiles.min_z = e.min_zoom - 1;
  tiles.max_z = e.max_zoom - 1;
  tiles.west = e.west, tiles.north = e.north, tiles.east = e.east, tiles.south = e.south;
  const core::LngLatBox bounds = tiles.Bounds();
  const core::LngLat center = tiles.Center();
  const char* word = KindWord(kind);
  const char* extension = kind == TileKind::kSatellite ? "jpg" : "png";
  char numbers[400];
  std::snprintf(numbers, sizeof numbers,
                "\"minzoom\":%d,\"maxzoom\":%d,\"bounds\":[%.6f,%.6f,%.6f,%.6f],"
                "\"center\":[%.6f,%.6f,%d]",
                tiles.min_z, tiles.max_z, bounds.west, bounds.south, bounds.east, bounds.north,
                center.lng, center.lat, tiles.ViewZ());
  const bool large = scale == 2;
  // The {z}, {x} and {y} stay literal for the client to fill in, and the finished URL must be one
  // that ParseRoute accepts.
  return std::string("{\"tilejson\":\"3.0.0\",\"name\":\"Quilt ") + word +
         "\",\"scheme\":\"xyz\",\"tiles\":[\"" + base + "/" + word + "/{z}/{x}/{y}" +
         (large ? "@2x." : ".") + extension + "\"]," + (large ? "\"tileSize\":512," : "") +
         numbers + "}\n";
}

}  // namespace quilt::serve
