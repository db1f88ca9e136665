// The tiles of a compact cache or a tile store, listed for an export: where
// each one is, its place on the map and its kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cachefile/cache_file.h"
#include "cli/store_layout.h"
#include "core/tile_format.h"
#include "core/tile_store.h"

namespace quilt::tool {

struct TileRef {
  std::int32_t zoom = 0, column = 0, row = 0;  // Quilt's numbering
  core::TileFormat format = core::TileFormat::kOther;
  std::string path;          // a store's tile file, or empty
  core::CacheEntry entry{};  // a cache's entry, when path is empty
  std::string Label() const;
};

struct TileList {
  std::vector<TileRef> tiles;         // JPEG, PNG and WebP tiles only
  std::vector<std::string> left_out;  // what was left out and why
  FilesMet met;                       // a store's files, for one that holds no tile
};

// Every tile a look-up of the cache finds, in descending key order.
TileList CacheTiles(const CacheFile& cache);
// Every tile file of the store's zoom levels 1 to 27 in its layout
// (core/store_walk.h), in the order of their paths; the format is the bytes'.
TileList StoreTiles(const std::string& root, core::StoreLayout layout);

bool ReadTileRef(const TileRef& tile, const CacheFile* cache, std::vector<std::byte>& bytes);

}  // namespace quilt::tool
