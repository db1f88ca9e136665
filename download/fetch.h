// Tile fetch into the tile store (core/tile_store.h): .jpg for satellite
// tiles, .png for map tiles.
#pragma once

#include <cstdint>
#include <string>

#include "core/tile_format.h"
#include "download/httpex.h"

namespace quilt::download {

using core::TileKind;

// kPresent: the file was there and nothing was downloaded; kDownloaded: it
// was downloaded; kMissing: it is missing.
enum class FetchResult { kPresent, kDownloaded, kMissing };

// Tile path in the store below `root` (used exactly as given).
std::string TilePath(TileKind kind, std::int32_t column, std::int32_t row, std::int32_t zoom,
                     const std::string& root);

// The URL of a tile on server (server & 3), in the request forms of
// core/tile_request.h; `version` only goes into satellite URLs.
std::string TileUrl(TileKind kind, std::int32_t column, std::int32_t row, std::int32_t zoom,
                    std::int32_t version, std::int32_t server);

// Fetch through the host's session variable `*session`: the first call past
// the existence test with a null variable makes the session from `proxy`
// and makes sure of the zoom folder; later calls use the stored session as
// it is. A null `session`, or a zoom level outside 1..27, gives kMissing.
// `root` and `proxy` may be null.
FetchResult GetBlockFromHTTPEX(TileKind kind, THTTPEX** session, std::int32_t column,
                               std::int32_t row, std::int32_t zoom, const char* root,
                               std::int32_t version, bool force, bool download, const char* proxy,
                               std::int32_t server);

// One-shot satellite fetch: makes sure of the zoom folder and downloads
// through a session made and released inside the call.
FetchResult GetBlockImageFromHTTP(std::int32_t column, std::int32_t row, std::int32_t zoom,
                                  const char* root, std::int32_t version, bool force, bool download,
                                  const char* proxy, std::int32_t server);

}  // namespace quilt::download
