// Where `quilt serve` takes its tiles from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "serve/tile_request.h"

namespace quilt::serve {

struct TileBody {
  std::string bytes;
  std::string content_type;
};

class TileSource {
 public:
  virtual ~TileSource() = default;
  // The tile's bytes, or nothing when the source has no such tile. Called
  // from several threads at once.
  virtual std::optional<TileBody> Get(const TileRequest& request) const = 0;
};

// The content type for a body by its signature: JPEG, PNG, or octet stream.
std::string ContentTypeOf(const std::string& bytes);

// A tile store (core/tile_store.h): .jpg for satellite, .png for map tiles.
std::unique_ptr<TileSource> MakeStoreSource(std::string root);

// A compact cache file, read without locking it. Both kinds of request are
// answered from the one entry of the tile's name. Throws std::runtime_error
// naming the file when it can't be read or is not a complete compact cache.
std::unique_ptr<TileSource> MakeCacheSource(const std::string& path);

// The labelled debug tiles of serve/synthetic_tile.h.
std::unique_ptr<TileSource> MakeSyntheticSource();

}  // namespace quilt::serve
