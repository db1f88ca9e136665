// `serve --transcode webp`: JPEG and PNG tiles converted to WebP for the
// clients whose Accept lists image/webp, everyone else the stored bytes.
// The conversions are kept in a bounded in-memory cache keyed by the tile
// and its source's entity tag, so a changed tile is converted anew.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "serve/tile_source.h"

namespace quilt::serve {

struct TranscodeOptions {
  // JPEG tiles become lossy WebP at this quality; PNG tiles (maps, whose
  // edges and text a lossy coder blurs) lossless WebP.
  int quality = 80;
  // The conversions kept, in bytes of WebP; the least recently used go first.
  std::size_t cache_bytes = std::size_t{64} << 20;
};

// Whether an Accept field lists image/webp with a weight above 0; a
// wildcard alone (*/* or image/*) does not count, so a client only gets
// WebP when it names it.
bool AcceptsWebp(std::string_view accept);

// The strong entity tag of the WebP made from a tile tagged `etag`: the same
// opaque text with ".webp" inside its quotes, so it changes with the tile's
// and never equals it. Empty for an empty or malformed tag.
std::string WebpEtag(std::string_view etag);

// `source` with the tiles of requests whose `webp` is set converted. JPEG
// and PNG tiles only; WebP and other bodies pass as they are. A conversion
// not yet in the cache is made away from the server's event loops
// (TryAnswer has no reply at hand for it).
std::unique_ptr<TileSource> MakeTranscodingSource(std::shared_ptr<const TileSource> source,
                                                  TranscodeOptions options = {});

}  // namespace quilt::serve
