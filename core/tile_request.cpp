/*
 * Writes the URLs of satellite and map tile requests, reads such requests back from a path and its
 * query, and takes apart the proxy setting. Writer and reader share the path constants and
 * MapZoomField, so a change to the request form has to keep the two in step. Reading settles the
 * form alone: a satellite name is handed on as it came, and a map column or row may be any 64-bit
 * integer, so whether the tile exists is left to the caller.
 */
#include "core/tile_request.h"

#include <charconv>

#include "core/limits.h"
#include "core/text.h"
#include "core/tile_name.h"
#include "quilt/quilt_config.h"

namespace quilt::core {
namespace {

// The number has to fill the whole text: "12a" stops early and fails on ptr, a value beyond 64
// bits fails on ec. from_chars takes a leading "-" but neither "+" nor spaces.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The pointer leads into the map's own string, so it is good only while that entry lives; null
// means the key is absent, which differs from a key with an empty value.
const std::string* QueryValue(const std::multimap<std::string, std::string>& query,
                              const std::string& key) {
  auto it = query.find(key);
  return it == query.end() ? nullptr : &it->second;
}

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::string_view kSatelliteServers[] = {
    QUILT_SATELLITE_SERVER_0, QUILT_SATELLITE_SERVER_1, QUILT_SATELLITE_SERVER_2,
    QUILT_SATELLITE_SERVER_3};
constexpr std::string_view kMapServers[] = {QUILT_MAP_SERVER_0, QUILT_MAP_SERVER_1,
                                            QUILT_MAP_SERVER_2, QUILT_MAP_SERVER_3};

}  // namespace

std::string_view BuiltServerAddress(TileKind kind, std::int32_t server) {
  // The mask keeps the index in 0..3 for any server number, negative ones too: 5 gives 1, -1 gives
  // 3.
  const auto i = static_cast<std::size_t>(server & 3);
  return kind == TileKind::kSatellite ? kSatelliteServers[i] : kMapServers[i];
}

std::string TileRequestUrl(TileKind kind, std::string_view address, std::int32_t column,
                           std::int32_t row, std::int32_t zoom, std::int32_t version) {
  std::string url(address);
  if (kind == TileKind::kSatellite) {
    url += kSatelliteRequestPath;
    // Outside zoom 1..31 BlockName is empty; the URL is still built and ends in "&t=".
    url += SatelliteRequestQuery(version, BlockName(column, row, zoom));
  } else {
    url += MapRequestTarget(column, row, zoom);
  }
  return url;
}

// Each search runs on what the one before left over, and a field with no ":" after it keeps its
// default. "h:80" sets the host but leaves the port "0"; "h:80:u:p:q" gives the user "u" and the
// password "p:q".
ProxySettings ParseProxySettings(std::string_view text) {
  // Three searches for the next ":".
  ProxySettings proxy;
  if (const auto host_end = text.find(':'); host_end != std::string_view::npos) {
    proxy.host = text.substr(0, host_end);
    std::string_view rest = text.substr(host_end + 1);
    if (const auto port_end = rest.find(':'); port_end != std::string_view::npos) {
      proxy.port = rest.substr(0, port_end);
      rest = rest.substr(port_end + 1);
      if (const auto user_end = rest.find(':'); user_end != std::string_view::npos) {
        proxy.user = rest.substr(0, user_end);
        proxy.password = rest.substr(user_end + 1);
      }
    }
  }
  return proxy;
}

std::string ProxySettings::Address() const {
  return host.empty() ? std::string() : host + ":" + port;
}

std::string ProxySettings::Authorization() const {
  // The ":" is encoded even when user and password are both empty, which gives "Og==".
  return "Proxy-Authorization: Basic " + EncodeBase64(user + ":" + password);
}

std::string EncodeBase64(std::string_view text) {
  std::string out;
  // Four letters for every group of three bytes begun: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((text.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, text.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // Through unsigned char, as a plain char may be negative and would spread ones over the
      // bytes already in v.
      const std::uint32_t byte = k < n ? static_cast<unsigned char>(text[i + k]) : 0u;
      v = (v << 8) | byte;
    }
    // n bytes fill n + 1 letters, "=" the rest: "M" (4D) gives v = 4D0000, the six-bit values 19
    // and 16, and so "TQ==".
    for (std::size_t k = 0; k <= n; ++k) out.push_back(kBase64Alphabet[(v >> (18 - 6 * k)) & 0x3F]);
    out.append(3 - n, '=');
  }
  return out;
}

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
  // Deeper levels get smaller fields: zoom 1 is written as 17, zoom 18 as 0.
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
  // MapZoomField reverses the order, so the deepest level gives the lower bound. The test runs on
  // the 64-bit field, before the subtraction and the narrowing to 32 bits below, so neither can
  // overflow.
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
