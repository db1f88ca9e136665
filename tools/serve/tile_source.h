// Where `quilt serve` takes its tiles from: a store, a compact cache, the
// synthetic debug tiles, or any later source behind the same interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cache_index.h"
#include "core/tile_store.h"
#include "core/web_geometry.h"
#include "platform/file.h"
#include "serve/tile_request.h"

namespace quilt::serve {

// A tile as the server sends it: bytes in memory, or a span of an open file
// (sent straight from the file, never copied through memory).
struct TileBody {
  std::string bytes;
  std::shared_ptr<const platform::File> file;  // set: the body is file[offset, offset + size)
  // With file, when set: those bytes, readable here for as long as file is held.
  const std::byte* mapped = nullptr;
  // With file: its size when the source looked it up just now; -1 when the
  // server must look.
  int64_t file_size = -1;
  uint64_t offset = 0;
  uint64_t size = 0;
  const char* content_type = "application/octet-stream";
  std::string etag;            // strong, with its quotes; changes whenever the bytes do
  int64_t last_modified = -1;  // seconds since the epoch; -1 when the source has none
  // A proxy's: the upstream's Cache-Control (empty: the server's own), the
  // Age to send (-1: none), and whether the tile is stale (a Warning says so).
  std::string cache_control;
  int64_t age = -1;
  bool stale = false;

  uint64_t length() const { return file ? size : bytes.size(); }
};

// What a source holds of one kind: its zoom levels (1 upward) and the
// rectangle of tiles of its deepest level, as fractions of the world's width
// and height from the north-west corner.
struct Extent {
  int min_zoom = 1;
  int max_zoom = 1;
  double west = 0, north = 0, east = 1, south = 1;
};

// What a source answers to a tile request: the tile, or no tile (404), or
// a failure of its own.
struct SourceReply {
  std::optional<TileBody> tile;
  int status = 0;           // without a tile: the status to answer; 0 is 404
  std::string reason;       // one line saying why, for a failure status
  std::string retry_after;  // a Retry-After value to send; empty: none
  bool drop = false;        // close the connection unanswered
};

class TileSource {
 public:
  virtual ~TileSource() = default;
  // The tile, or nothing when the source has no such tile. Called from
  // several threads at once; never blocks on anything but a plain file,
  // except in the sources whose MayBlock is true.
  virtual std::optional<TileBody> Get(const TileRequest& request) const = 0;
  // What the server answers. Sources that fail otherwise than by lacking a
  // tile (a proxy, injected faults) override it.
  virtual SourceReply Answer(const TileRequest& request) const {
    SourceReply reply;
    reply.tile = Get(request);
    return reply;
  }
  // Whether Answer may wait on more than a plain file: a network, a delay,
  // cutting a raster. The server then asks it away from its event loops.
  virtual bool MayBlock() const { return false; }
  // Answer's reply when it is at hand without waiting (a proxy's stored
  // tile); nothing when only Answer can give it.
  virtual std::optional<SourceReply> TryAnswer(const TileRequest& request) const {
    if (MayBlock()) return std::nullopt;
    return Answer(request);
  }
  // The @2x tile (scale 2), 512 pixels a side: by default the four tiles one
  // zoom level deeper side by side, each missing one filled from its nearest
  // coarser ancestor as the mosaic fills it, as JPEG for satellite and PNG
  // for map (transparent where nothing covers it); no tile when nothing
  // does. A source that cuts tiles at any size (a raster) cuts it at 512.
  virtual SourceReply AnswerDouble(const TileRequest& request) const;
  // What the server asks: Answer, or AnswerDouble for an @2x request.
  SourceReply Reply(const TileRequest& request) const;
  // As TryAnswer; an @2x request to a source that may block always waits.
  std::optional<SourceReply> TryReply(const TileRequest& request) const;
  // What the source holds of a kind, or nothing when it holds no tile of it.
  virtual std::optional<Extent> Coverage(TileKind kind) const = 0;
  // Why the source can't read what it serves from now; empty when it can.
  virtual std::string Unready() const { return {}; }
};

// The content type for a body by its signature: JPEG, PNG, WebP, or octet stream.
const char* ContentTypeOf(const void* bytes, size_t size);
inline const char* ContentTypeOf(const std::string& bytes) {
  return ContentTypeOf(bytes.data(), bytes.size());
}

// A strong entity tag for bytes the server makes: the prefix and a 64-bit
// FNV-1a of the bytes in hexadecimal, quoted.
std::string ContentEtag(char prefix, std::string_view bytes);

// Whether a content type is that of a kind's tiles: image/jpeg for
// satellite, image/png for map, and image/webp for either (WebP holds lossy
// photos and lossless maps alike). A source answers a request only with a
// tile of its kind, whatever its file or entry is called.
bool IsOfKind(const char* content_type, TileKind kind);

// ---- For the sources ----

// A strong entity tag of three numbers after a prefix letter naming the source.
std::string Etag(char prefix, uint64_t a, uint64_t b, uint64_t c);
// The content type from the first bytes of a file span.
const char* ContentTypeAt(const platform::File& file, uint64_t offset, uint64_t size);
// A 503 of a source that can't be read for now, to be asked again in a second.
SourceReply Unavailable(const std::string& path, const std::string& why);
// The source's extent from its tiles: the rectangle of the deepest level's.
std::optional<Extent> ExtentOf(const core::TileSetExtent& tiles);
// The entries of a compact cache's index that a look-up finds: for each key
// the last entry of it in file order, and only those inside the file.
struct CacheIndex {
  struct Place {
    uint64_t offset;
    uint32_t size;
  };
  uint64_t index_offset = 0;
  std::vector<std::pair<int64_t, Place>> entries;  // by key
};
// Reads a compact cache's header and index; nothing, with `error` set, when
// it is no complete cache (and `extending` set when an extension stopped
// part-way, which `error` tells to recover by `path`).
std::optional<CacheIndex> ReadCacheIndex(const core::ReadAt& read_at, int64_t file_size,
                                         const std::string& path, std::string& error,
                                         bool* extending = nullptr);
// Milliseconds of the steady clock, for the sources' rechecks.
int64_t SteadyMs();

// A tile store in a layout (core/tile_store.h): the file of the kind's
// extension (.jpg for satellite, .png for map), or else the .webp of a
// layout that holds WebP, when its bytes are of the kind. Only plain files
// are served, and no symbolic link is followed. Hot tiles stay open
// (serve/open_tiles.h), each served again only while its name still names
// the same file.
std::unique_ptr<TileSource> MakeStoreSource(std::string root,
                                            core::StoreLayout layout = core::StoreLayout::kQuilt);

struct CacheOptions {
  // How often, at most, a look-up checks unasked whether the file was
  // extended or replaced (the kernel's notices, serve/file_watch.h, ask at
  // once); 0 checks on every look-up.
  int64_t recheck_ms = 1000;
};

// A compact cache file, read without locking it. Both kinds of request are
// looked up in the one entry of the tile's name, which answers the kind of
// its bytes. Throws std::runtime_error
// naming the file when it can't be read or is not a complete compact cache.
// `reloaded` is called each time a check found the file changed and read
// its new index.
std::unique_ptr<TileSource> MakeCacheSource(const std::string& path, CacheOptions options = {},
                                            std::function<void()> reloaded = {});

// The labelled debug tiles of serve/synthetic_tile.h, at every zoom level.
std::unique_ptr<TileSource> MakeSyntheticSource();

}  // namespace quilt::serve
