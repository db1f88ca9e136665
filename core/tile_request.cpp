#include "core/tile_request.h"

#include <charconv>

#include "core/limits.h"
#include "core/text.h"

namespace quilt::core {
namespace {

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t value = 0;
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

}  // namespace

std::string SatelliteRequestQuery(std::int32_t version, std::string_view name) {
  std::string query = "?n=404&v=";
  AppendDecimal(query, version);
  query += "&t=";
  query += name;
  return query;
}

std::string MapRequestTarget(std::int32_t column, std::int32_t row, std::int32_t zoom) {
  std::string target(kMapRequestPath);
  target += "?n=404&v=w2.52&x=";
  AppendDecimal(target, column);
  target += "&y=";
  AppendDecimal(target, row);
  target += "&zoom=";
  AppendDecimal(target, MapZoomField(zoom));
  return target;
}

std::optional<RequestForm> ParseRequestForm(std::string_view path,
                                            const std::multimap<std::string, std::string>& query) {
  RequestForm form;
  if (path == kSatelliteRequestPath) {
    const std::string* name = QueryValue(query, "t");
    if (name == nullptr) return std::nullopt;
    form.kind = TileKind::kSatellite;
    form.name = *name;
    return form;
  }
  if (path != kMapRequestPath) return std::nullopt;
  const std::string* x = QueryValue(query, "x");
  const std::string* y = QueryValue(query, "y");
  const std::string* zoom = QueryValue(query, "zoom");
  if (x == nullptr || y == nullptr || zoom == nullptr) return std::nullopt;
  const auto column = ParseInteger(*x);
  const auto row = ParseInteger(*y);
  const auto field = ParseInteger(*zoom);
  if (!column || !row || !field || *field < MapZoomField(kMaxTileZoom) ||
      *field > MapZoomField(kMinZoom)) {
    return std::nullopt;
  }
  form.kind = TileKind::kMap;
  form.column = *column;
  form.row = *row;
  form.zoom = static_cast<std::int32_t>(MapZoomField(*field));
  return form;
}

}  // namespace quilt::core
