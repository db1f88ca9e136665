// Tile sources over a file on an HTTP(S) server, read by ranges through a
// block cache (remote/range_file.h) and pinned by its ETag: a PMTiles
// archive or a compact cache. Each answer comes whole from one version of
// the file: when the server has another (a read answered 412, or the check
// made at most every recheck_ms), the file is opened anew and the request
// answered from the new version. A server that fails (unreachable, stalled,
// not the range asked for) answers 502 with the reason; while the file
// can't be opened again, 503, and Unready says why. A tile whose bytes are
// all in blocks kept is answered at once, without the slow pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "remote/range_file.h"
#include "serve/tile_source.h"

namespace quilt::serve {

// One version of the file, as its format reads it.
class RemoteVersion {
 public:
  explicit RemoteVersion(std::shared_ptr<const tool::remote::RangeFile> file);
  virtual ~RemoteVersion() = default;
  RemoteVersion(const RemoteVersion&) = delete;
  RemoteVersion& operator=(const RemoteVersion&) = delete;

  // The tile of a request; throws tool::Failure when a read fails.
  virtual SourceReply Lookup(const TileRequest& request) const = 0;
  // What the version holds of a kind; throws tool::Failure when a read fails.
  virtual std::optional<Extent> Coverage(TileKind kind) const = 0;

  const tool::remote::RangeFile& file() const { return *file_; }
  // A number of the version's ETag, for the tiles' tags.
  std::uint64_t identity() const { return identity_; }
  // The reads of a format's parser: false when the bytes can't be read
  // (the reason kept for the answer), or, during an answer at once, when
  // they are not all kept.
  bool ReadAt(std::uint64_t offset, std::span<std::byte> out) const;
  // Whether a read found the file changed on the server.
  bool changed() const { return changed_; }
  void MarkChanged() const { changed_ = true; }

 private:
  std::shared_ptr<const tool::remote::RangeFile> file_;
  std::uint64_t identity_ = 0;
  mutable std::atomic<bool> changed_{false};
};

// Opens the current version at the URL; throws tool::Failure.
using OpenRemoteVersion = std::function<std::shared_ptr<const RemoteVersion>()>;

// A source over the versions `open` gives. Throws std::runtime_error with
// the reason when the first open fails.
std::unique_ptr<TileSource> MakeRemoteSource(std::string url, OpenRemoteVersion open,
                                             CacheOptions checks = {},
                                             std::function<void()> reloaded = {});

// A compact cache at a URL: the header and the index read at the open, each
// tile's bytes when asked for; each kind's extent from every entry's first
// bytes, read once.
std::unique_ptr<TileSource> MakeRemoteCacheSource(const std::string& url,
                                                  tool::remote::RangeOptions options = {},
                                                  CacheOptions checks = {},
                                                  std::function<void()> reloaded = {});

}  // namespace quilt::serve
