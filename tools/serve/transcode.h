// `serve --transcode webp|avif`: JPEG and PNG tiles converted to WebP or
// AVIF for the clients whose Accept lists it, everyone else the stored
// bytes. The conversions are kept in a bounded in-memory cache keyed by the
// tile and its source's entity tag, so a changed tile is converted anew.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "serve/tile_source.h"

namespace quilt::serve {

enum class TranscodeFormat { kWebp, kAvif };

// "webp" or "avif"; nothing for another name.
std::optional<TranscodeFormat> TranscodeFormatOfName(std::string_view name);
// "image/webp" or "image/avif".
const char* ContentTypeOf(TranscodeFormat format);

struct TranscodeOptions {
  TranscodeFormat format = TranscodeFormat::kWebp;
  // -1: the format's default, 80 for WebP, 60 for AVIF. WebP: JPEG tiles
  // become lossy WebP at this quality, PNG tiles (maps, whose edges and text
  // a lossy coder blurs) lossless WebP. AVIF: both lossy at this quality,
  // PNG tiles with full chroma.
  int quality = -1;
  // The conversions kept, in bytes; the least recently used go first.
  std::size_t cache_bytes = std::size_t{64} << 20;
  // For tests: called as a conversion starts, and as a request for a tile
  // being converted waits for that conversion instead of making its own.
  std::function<void()> converting;
  std::function<void()> joined;
};

// Whether an Accept field lists `type` with a weight above 0; a wildcard
// alone (*/* or image/*) does not count, so a client only gets a converted
// tile when it names the format.
bool Accepts(std::string_view accept, std::string_view type);

// The strong entity tag of the conversion to `format` of a tile tagged
// `etag`: the same opaque text with ".webp" or ".avif" inside its quotes, so
// it changes with the tile's and never equals it. Empty for an empty or
// malformed tag.
std::string ConvertedEtag(std::string_view etag, TranscodeFormat format);

// `source` with the tiles of requests whose `transcoded` is set converted.
// JPEG and PNG tiles only; WebP and other bodies pass as they are. A
// conversion not yet in the cache is made away from the server's event
// loops (TryAnswer has no reply at hand for it), once for all the requests
// that ask for it meanwhile. A request whose if_none_match holds the
// conversion's tag gets that tag and no bytes, at once: the responder
// answers it 304, so nothing is converted.
std::unique_ptr<TileSource> MakeTranscodingSource(std::shared_ptr<const TileSource> source,
                                                  TranscodeOptions options = {});

}  // namespace quilt::serve
