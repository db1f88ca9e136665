/*
 * Turns a request path and its query parameters into a checked tile. ParseTileRequest drops a
 * leading scheme and authority, picks the kind from the exact path, then hands the parameters to
 * TileFromName for satellite or to TileFromIndex for map. Either way the tile ends up with its
 * zoom, column, row and name all filled in, so later code can use whichever form it needs.
 * Malformed input gives an empty result.
 */
#include "serve/tile_request.h"

#include <charconv>

#include "core/limits.h"
#include "core/tile_name.h"

namespace quilt::serve {
namespace {

// Takes the whole text or nothing: "12" gives 12 and "-3" gives -3, while "", "+3", "12a" and a
// number beyond 64 bits are refused.
std::optional<int64_t> ParseInteger(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The pointer leads into query and lasts only as long as that entry. When a key is repeated, find
// may return any one of its values.
const std::string* QueryValue(const std::multimap<std::string, std::string>& query,
                              const std::string& key) {
  auto it = query.find(key);
  return it == query.end() ? nullptr : &it->second;
}

}  // namespace

std::string_view StripAuthority(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos ||
      target.substr(0, scheme_end).find('/') != std::string_view::npos)
    return target;
  const auto slash = target.find('/', scheme_end + 3);
  return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
}

std::optional<TileId> TileFromName(std::string_view name) {
  const std::optional<core::TileIndex> index = core::TileOfName(name);
  if (!index || index->zoom > core::kMaxTileZoom) return std::nullopt;
  TileId tile;
  tile.zoom = index->zoom;
  tile.column = index->column;
  tile.row = index->row;
  tile.name = std::string(name);
  return tile;
}

std::optional<TileId> TileFromIndex(int64_t column, int64_t row, int zoom) {
  if (zoom < core::kMinZoom || zoom > core::kMaxTileZoom) return std::nullopt;
  const int64_t side = core::TilesPerSide(zoom);
  // Checked on the 64-bit values, before the casts below narrow them to 32 bits.
  if (column < 0 || row < 0 || column >= side || row >= side) return std::nullopt;
  TileId tile;
  tile.zoom = zoom;
  tile.column = column;
  tile.row = row;
  tile.name = core::BlockName(static_cast<int32_t>(column), static_cast<int32_t>(row), zoom);
  return tile;
}

std::optional<TileRequest> ParseTileRequest(std::string_view path,
                                            const std::multimap<std::string, std::string>& query) {
  path = StripAuthority(path);
  TileRequest request;
  if (path == "/kh") {
    request.kind = TileKind::kSatellite;
    const std::string* name = QueryValue(query, "t");
    if (name == nullptr) return std::nullopt;
    auto tile = TileFromName(*name);
    if (!tile) return std::nullopt;
    request.tile = std::move(*tile);
    return request;
  }
  if (path == "/mt") {
    request.kind = TileKind::kMap;
    const std::string* x = QueryValue(query, "x");
    const std::string* y = QueryValue(query, "y");
    const std::string* zoom = QueryValue(query, "zoom");
    if (x == nullptr || y == nullptr || zoom == nullptr) return std::nullopt;
    auto column = ParseInteger(*x);
    auto row = ParseInteger(*y);
    auto inverted = ParseInteger(*zoom);
    // The map request carries 18 - zoom level.
    if (!column || !row || !inverted || *inverted < 18 - core::kMaxTileZoom || *inverted > 17)
      return std::nullopt;
    // zoom=17 is level 1 and zoom=15 is level 3. The range was checked on the 64-bit value, so
    // neither the subtraction nor the cast can overflow.
    auto tile = TileFromIndex(*column, *row, static_cast<int>(18 - *inverted));
    if (!tile) return std::nullopt;
    request.tile = std::move(*tile);
    return request;
  }
  return std::nullopt;
}

}  // namespace quilt::serve
