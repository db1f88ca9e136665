// A new compact cache made of tiles of open caches (merge, prune): written
// to OUT.partial beside the output and renamed over it only when whole, so
// a write that fails or is killed part-way leaves the output as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cachefile/cache_file.h"
#include "core/cache_format.h"

namespace quilt::tool {

// A tile to copy: the entry of inputs[input] it is at.
struct CacheTile {
  std::size_t input = 0;
  core::CacheEntry entry;
};

// Writes `tiles` (distinct keys, each inside its input) into a new cache at
// `out`, replacing what is there (held without sharing until the rename,
// unless it is one of the inputs, which are held already). The inputs are
// closed before the rename. Returns the new file's size; throws Failure
// naming `out`.
std::int64_t WriteCache(const std::string& out, std::vector<CacheFile>& inputs,
                        const std::vector<CacheTile>& tiles, bool out_is_input);

// Whether two paths name one file.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace quilt::tool
