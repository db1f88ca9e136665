// WMS 1.3.0 at /wms: GetCapabilities, and GetMap of any box in EPSG:3857,
// EPSG:4326 (latitude first, as 1.3.0 orders it) or CRS:84, up to
// kMaxMapSide pixels a side, composed from the source's tiles
// (serve/compose.h) as PNG or JPEG. Bad requests answer a
// ServiceExceptionReport with status 400.
#pragma once

#include <string>

#include "serve/ogc.h"

namespace quilt::serve {

inline constexpr int kMaxMapSide = 4096;

OgcAnswer AnswerWms(const KvpParams& query, const TileSource& source, const std::string& base);

}  // namespace quilt::serve
