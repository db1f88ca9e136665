#include "serve/tile_request.h"

#include <charconv>

namespace quilt::serve {
namespace {

std::optional<int64_t> ParseInteger(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

const std::string* QueryValue(const std::multimap<std::string, std::string>& query,
                              const std::string& key) {
  auto it = query.find(key);
  return it == query.end() ? nullptr : &it->second;
}

// The path without a leading "scheme://authority".
std::string_view StripAuthority(std::string_view path) {
  const auto scheme_end = path.find("://");
  if (scheme_end == std::string_view::npos ||
      path.substr(0, scheme_end).find('/') != std::string_view::npos)
    return path;
  const auto slash = path.find('/', scheme_end + 3);
  return slash == std::string_view::npos ? std::string_view() : path.substr(slash);
}

}  // namespace

std::optional<TileId> TileFromName(std::string_view name) {
  if (name.empty() || name.size() > kMaxZoom || name[0] != 't') return std::nullopt;
  TileId tile;
  tile.zoom = static_cast<int>(name.size());
  tile.name = std::string(name);
  // Each letter after the first halves the tile: q upper left, r upper
  // right, s lower right, t lower left.
  for (char letter : name.substr(1)) {
    tile.column *= 2;
    tile.row *= 2;
    switch (letter) {
      case 'q':
        break;
      case 'r':
        tile.column += 1;
        break;
      case 's':
        tile.column += 1;
        tile.row += 1;
        break;
      case 't':
        tile.row += 1;
        break;
      default:
        return std::nullopt;
    }
  }
  return tile;
}

std::optional<TileId> TileFromIndex(int64_t column, int64_t row, int zoom) {
  if (zoom < 1 || zoom > kMaxZoom) return std::nullopt;
  const int64_t side = int64_t{1} << (zoom - 1);
  if (column < 0 || row < 0 || column >= side || row >= side) return std::nullopt;
  TileId tile;
  tile.zoom = zoom;
  tile.column = column;
  tile.row = row;
  // Built in a fixed buffer: GCC 12 misreads single-character appends to a
  // string as overlapping copies when sanitizers are on.
  char name[kMaxZoom];
  size_t length = 0;
  name[length++] = 't';
  for (int64_t half = side / 2; half >= 1; half /= 2) {
    const bool right = (column & half) != 0;
    const bool lower = (row & half) != 0;
    name[length++] = lower ? (right ? 's' : 't') : (right ? 'r' : 'q');
  }
  tile.name.assign(name, length);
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
    if (!column || !row || !inverted || *inverted < 18 - kMaxZoom || *inverted > 17)
      return std::nullopt;
    auto tile = TileFromIndex(*column, *row, static_cast<int>(18 - *inverted));
    if (!tile) return std::nullopt;
    request.tile = std::move(*tile);
    return request;
  }
  return std::nullopt;
}

}  // namespace quilt::serve
