// Packs a tile store (core/tile_store.h, zoom folders 1 to 20) into a
// compact cache file, creating it or extending it with the tiles it lacks.
#pragma once

#include <cstdint>
#include <string>

namespace quilt::cache {

// 0 when the walk ran and the index and its offset reached the medium; -1
// when the cache file can't be created or opened, is not a complete cache
// (both leave it unchanged), or its index or header couldn't be written.
std::int32_t CreateCompactCashe(const std::string& root, const std::string& cache_path);

}  // namespace quilt::cache
