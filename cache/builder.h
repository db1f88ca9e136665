// Packs a tile store (core/tile_store.h, walked as core/store_walk.h says) into a
// compact cache file, creating it or extending it with the tiles it lacks.
#pragma once

#include <string>

namespace quilt::cache {

// True when the walk ran and the index and its offset reached the medium;
// false when the cache file can't be created or opened, or is not a complete
// cache (both leave it unchanged), or when a tile, the index or the header
// can't be written in full: then an extension is rolled back to the old
// cache and a new cache is removed, and errno tells why (ENOSPC: the disk
// is full). A tile that can't be read in full is left out.
bool CreateCompactCashe(const std::string& root, const std::string& cache_path);

}  // namespace quilt::cache
