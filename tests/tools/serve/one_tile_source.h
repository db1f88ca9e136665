// A tile source of one tile for the responder's tests: tr, the north-east
// quarter of zoom level 2 (/satellite/1/1/0.jpg); tq fails with 503, tt
// drops its connection, anything else is missing.
#pragma once

#include <optional>
#include <string>

#include "serve/tile_source.h"

namespace quilt::serve::fakes {

inline const std::string kJpeg =
    std::string("\xFF\xD8\xFF\xE0", 4) + "0123456789abcdef";           // 20 bytes
inline const char* const kModified = "Sun, 06 Nov 1994 08:49:37 GMT";  // 784111777

class OneTile final : public TileSource {
 public:
  std::optional<TileBody> Get(const TileRequest& request) const override {
    if (request.kind != TileKind::kSatellite || request.tile.name != "tr") return std::nullopt;
    TileBody body;
    body.bytes = kJpeg;
    body.content_type = "image/jpeg";
    body.etag = "\"t1\"";
    body.last_modified = 784111777;
    return body;
  }
  SourceReply Answer(const TileRequest& request) const override {
    SourceReply reply;
    if (request.tile.name == "tq") {
      reply.status = 503;
      reply.reason = "upstream busy";
      reply.retry_after = "7";
    } else if (request.tile.name == "tt") {
      reply.drop = true;
    } else {
      reply.tile = Get(request);
    }
    return reply;
  }
  // tr is the north-east quarter of zoom level 2.
  std::optional<Extent> Coverage(TileKind kind) const override {
    if (kind != TileKind::kSatellite) return std::nullopt;
    return Extent{2, 2, 0.5, 0, 1, 0.5};
  }
};

}  // namespace quilt::serve::fakes
