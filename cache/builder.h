// Packs a tile store (core/tile_store.h, zoom folders 1 to 20) into a
// compact cache file, creating it or extending it with the tiles it lacks.
#pragma once

#include <string>

namespace quilt::cache {

// True when the walk ran and the index and its offset reached the medium;
// false when the cache file can't be created or opened, is not a complete cache
// (both leave it unchanged), or its index or header couldn't be written.
bool CreateCompactCashe(const std::string& root, const std::string& cache_path);

}  // namespace quilt::cache
