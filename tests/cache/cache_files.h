// A parser of cache files for the cache tests, byte by byte from the layout
// (see support/cache_files.h); it fails the test on a malformed file.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/cache_files.h"
#include "support/scratch.h"

namespace cache_test {

using namespace quilt::testing;
using Bytes = std::string;
inline const Bytes& kMagic = kCacheMagic;

struct ParsedCache {
  std::uint64_t index_offset = 0;
  std::vector<RawEntry> entries;
  std::size_t index_end = 0;
};

inline ParsedCache Parse(const Bytes& file) {
  ParsedCache parsed;
  EXPECT_GE(file.size(), 20u);
  if (file.size() < 20) return parsed;
  EXPECT_EQ(file.substr(0, 8), kMagic);
  parsed.index_offset = GetLittleEndian(file, 8, 8);
  const auto count = static_cast<std::int32_t>(GetLittleEndian(file, parsed.index_offset, 4));
  std::size_t at = parsed.index_offset + 4;
  for (std::int32_t i = 0; i < count; ++i, at += 20) {
    parsed.entries.push_back(
        RawEntry{static_cast<std::int64_t>(GetLittleEndian(file, at, 8)),
                 static_cast<std::int64_t>(GetLittleEndian(file, at + 8, 8)),
                 static_cast<std::int32_t>(GetLittleEndian(file, at + 16, 4))});
  }
  parsed.index_end = at;
  return parsed;
}

}  // namespace cache_test
