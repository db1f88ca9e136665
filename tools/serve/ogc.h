// The OGC services of `quilt serve`, found by GIS clients:
//
//   /wmts?SERVICE=WMTS&REQUEST=GetCapabilities|GetTile...  WMTS 1.0.0, key-value pairs
//   /wmts/1.0.0/WMTSCapabilities.xml                       WMTS, RESTful
//   /wmts/1.0.0/{kind}/default/WebMercatorQuad/{z}/{y}/{x}.{jpg|png}
//   /wms?SERVICE=WMS&REQUEST=GetCapabilities|GetMap...     WMS 1.3.0 (serve/wms.h)
//   /ogc, /ogc/conformance, /ogc/collections[/{kind}[/map/tiles[/WebMercatorQuad]]],
//   /ogc/collections/{kind}/map/tiles/WebMercatorQuad/{z}/{y}/{x},
//   /ogc/tileMatrixSets[/WebMercatorQuad]                  OGC API - Tiles (JSON)
//
// Tiles are those of the XYZ route: matrix z is the web's z (Quilt's zoom
// level - 1), row y from the north, column x from the west.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "serve/tile_request.h"
#include "serve/tile_source.h"

namespace quilt::serve {

class KvpParams;

struct OgcAnswer {
  int status = 200;
  const char* content_type = "text/xml";
  std::string body;
  // Set: the answer is this tile, exactly as the XYZ route answers it; when
  // the source lacks it, `missing`, an answer made once for every such tile.
  std::optional<TileRequest> tile;
  const OgcAnswer* missing = nullptr;
};

// Whether a path (without its query) is one of the services'.
bool IsOgcPath(std::string_view path);

// The answer to a GET of target; base is where clients reach the server
// ("http://host:port", or the public URL).
OgcAnswer AnswerOgc(std::string_view target, const TileSource& source, const std::string& base);

// The services' answers, each for its own path; query holds the parameters
// with their names in upper case.
OgcAnswer AnswerWmts(std::string_view path, const KvpParams& query, const TileSource& source,
                     const std::string& base);
OgcAnswer AnswerOgcApi(std::string_view path, const TileSource& source, const std::string& base);

}  // namespace quilt::serve
