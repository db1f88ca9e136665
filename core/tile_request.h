// The two tile requests the library's fetch sends and `quilt serve` answers:
//
//   satellite:  <address>/kh?n=404&v=<version>&t=<tile name>
//   map:        <address>/mt?n=404&v=w2.52&x=<column>&y=<row>&zoom=<18 - zoom level>
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/tile_format.h"

namespace quilt::core {

inline constexpr std::string_view kSatelliteRequestPath = "/kh";
inline constexpr std::string_view kMapRequestPath = "/mt";

// The zoom field of a map request: 18 - zoom level, its own inverse.
constexpr std::int64_t MapZoomField(std::int64_t zoom) { return 18 - zoom; }

// Sent with every request of the library's fetch.
inline constexpr std::string_view kLibraryUserAgent =
    "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)";

// The build's tile server `server & 3` of a kind (scheme and host).
std::string_view BuiltServerAddress(TileKind kind, std::int32_t server);

// The whole URL the library's fetch asks a server at `address` for a tile.
std::string TileRequestUrl(TileKind kind, std::string_view address, std::int32_t column,
                           std::int32_t row, std::int32_t zoom, std::int32_t version);

// The library's proxy setting, "host:port:user:password": each field is
// taken only when the ":" after it is present, the password takes the rest,
// and no ":" at all (or an empty host) means a direct connection.
struct ProxySettings {
  std::string host;  // empty: direct
  std::string port = "0";
  std::string user, password;

  // "host:port", or "" for a direct connection.
  std::string Address() const;
  // "Proxy-Authorization: Basic " + Base64(user ":" password), no line end.
  std::string Authorization() const;
};
ProxySettings ParseProxySettings(std::string_view text);

// RFC 4648 Base64, standard alphabet, "=" padding, no line breaks.
std::string EncodeBase64(std::string_view text);

// What follows the satellite path: "?n=404&v=<version>&t=<name>".
std::string SatelliteRequestQuery(std::int32_t version, std::string_view name);
// The map path and query. Any column, row and zoom level are written as
// given; the version goes into no map request.
std::string MapRequestTarget(std::int32_t column, std::int32_t row, std::int32_t zoom);

// A request as its form gives it, before the tile is looked at.
struct RequestForm {
  TileKind kind = TileKind::kSatellite;
  std::string name;  // satellite: the t parameter
  std::int64_t column = 0, row = 0;
  std::int32_t zoom = 0;  // map: 1..kMaxTileZoom
};

// The form behind a path (no scheme or authority) and its query parameters
// (the first of each key counts); nothing for another path, a missing
// parameter, a map field that is no decimal number, or a map zoom field
// naming a level outside 1..kMaxTileZoom.
std::optional<RequestForm> ParseRequestForm(std::string_view path,
                                            const std::multimap<std::string, std::string>& query);

}  // namespace quilt::core
