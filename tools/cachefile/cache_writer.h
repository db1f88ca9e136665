// A new compact cache written from the tiles of open caches, for merge and
// for pack --dedup: the tiles in the given index order, the file written
// beside the output and renamed over it only when whole, so a write that
// fails or is killed part-way leaves an existing output as it was.
//
// Entries of one input that share a tile's bytes (the same offset and size)
// share them in the output too. With `dedup`, so does every tile equal byte
// for byte to one written before: its entry points at that copy. A library
// reader takes such entries as any others (docs/compact-cache.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cachefile/cache_file.h"

namespace quilt::tool {

struct CacheTile {
  std::size_t input;       // which of the inputs
  core::CacheEntry entry;  // in that input, its tile inside the file
};

struct WrittenCache {
  std::int64_t bytes = 0;        // of the whole file
  std::int64_t bytes_saved = 0;  // by entries sharing a copy
};

// Whether two paths name one file.
bool SameFile(const std::string& a, const std::string& b);

// Writes `tiles` (descending keys, one entry per key, as the library writes
// an index) to `out`. An output that exists stays held without sharing
// until it is replaced; one that is also an input is held by that input
// already. Throws Failure naming `out` (a full disk, an input that can't be
// read) after removing its partial file.
WrittenCache WriteCache(const std::string& out, std::vector<CacheFile>& inputs,
                        std::span<const CacheTile> tiles, bool dedup);

}  // namespace quilt::tool
