// The tiles of a compact cache or a tile store, listed for an export: where
// each one is, its place on the map and its kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cachefile/cache_file.h"
#include "core/tile_format.h"

namespace quilt::tool {

struct TileRef {
  std::int32_t zoom = 0, column = 0, row = 0;  // Quilt's numbering
  core::TileFormat format = core::TileFormat::kOther;
  std::string path;          // a store's tile file, or empty
  core::CacheEntry entry{};  // a cache's entry, when path is empty
  std::string Label() const;
};

struct TileList {
  std::vector<TileRef> tiles;         // JPEG and PNG tiles only
  std::vector<std::string> left_out;  // what was left out and why
};

// Every tile a look-up of the cache finds, in descending key order.
TileList CacheTiles(const CacheFile& cache);
// Every tile file of the store's zoom folders 1 to 27 named as a tile of its
// folder's zoom level; the kind is the extension's (.jpg or .png).
TileList StoreTiles(const std::string& root);

bool ReadTileRef(const TileRef& tile, const CacheFile* cache, std::vector<std::byte>& bytes);

}  // namespace quilt::tool
