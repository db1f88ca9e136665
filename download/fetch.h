// Tile fetch into the tile store: root/zoom/name.jpg for satellite tiles,
// root/zoom/name.png for map tiles. Results: 1 the file was there and
// nothing was downloaded, 0 it was downloaded, -1 it is missing.
#pragma once

#include <cstdint>
#include <string>

#include "download/httpex.h"

namespace quilt::download {

enum class TileKind { kSatellite, kMap };

// Tile path in the store below `root` (used exactly as given).
std::string TilePath(TileKind kind, std::int32_t column, std::int32_t row, std::int32_t zoom,
                     const std::string& root);

// The URL of a tile on server (server & 3). The map URL carries 18 - zoom;
// `version` only goes into satellite URLs.
std::string TileUrl(TileKind kind, std::int32_t column, std::int32_t row, std::int32_t zoom,
                    std::int32_t version, std::int32_t server);

// Fetch through the host's session variable `*session`: the first call past
// the existence test with a null variable makes the session from `proxy`
// and makes sure of the zoom folder; later calls use the stored session as
// it is. A null `session`, or a zoom level outside 1..27, gives -1.
// `root` and `proxy` may be null.
std::int32_t GetBlockFromHTTPEX(TileKind kind, THTTPEX** session, std::int32_t column,
                                std::int32_t row, std::int32_t zoom, const char* root,
                                std::int32_t version, bool force, bool download, const char* proxy,
                                std::int32_t server);

// One-shot satellite fetch: makes sure of the zoom folder and downloads
// through a session made and released inside the call.
std::int32_t GetBlockImageFromHTTP(std::int32_t column, std::int32_t row, std::int32_t zoom,
                                   const char* root, std::int32_t version, bool force,
                                   bool download, const char* proxy, std::int32_t server);

}  // namespace quilt::download
