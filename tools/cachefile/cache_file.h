// A compact cache read by the tool's cache commands through core's index
// read (core/cache_index.h): the header, every index entry in file order,
// and, for a file that a reader refuses, the reason in words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cache_format.h"
#include "core/cache_index.h"
#include "core/tile_format.h"
#include "platform/file.h"

namespace quilt::tool {

struct CacheFile {
  std::string path;
  platform::File file;  // held without sharing for as long as the object lives
  std::int64_t file_size = 0;
  std::int64_t index_offset = 0;
  std::vector<core::CacheEntry> entries;  // in the order the index holds them
  // Set for a cache at a URL: its reads, by ranges (file is then not open).
  core::ReadAt remote;
};

// Opens a cache for reading, without sharing, and reads its index. Nothing,
// with `why` set, when the file is missing, held by another opener, or not a
// complete cache (no magic, a build or extension that stopped part-way, an
// index or count that the file can't hold, an entry with a negative field).
std::optional<CacheFile> ReadCacheFile(const std::string& path, std::string& why);

// As ReadCacheFile, and for commands that only read, an http:// or https://
// URL too, read by ranges (remote/range_file.h) where the build has them; a
// later read of it that fails throws Failure with the reason.
std::optional<CacheFile> ReadCacheFileOrUrl(const std::string& path, std::string& why);

// The positions in `entries` that a look-up finds (core::VisibleEntries).
std::vector<std::size_t> VisibleEntries(const CacheFile& cache);

// The tile name of an entry, or nothing for a key no tile name has.
std::optional<std::string> EntryName(const core::CacheEntry& entry);

// A readable label of an entry for messages: its tile name, else its key.
std::string EntryLabel(const core::CacheEntry& entry);

// The first bytes of an entry's tile, told apart by signature; kOther for a
// tile that reaches past the end of the file or can't be read.
core::TileFormat EntryFormat(const CacheFile& cache, const core::CacheEntry& entry);

// The whole tile of an entry; false when it reaches past the end or can't be read.
bool ReadEntry(const CacheFile& cache, const core::CacheEntry& entry, std::vector<std::byte>& out);

// The bytes of the chosen entries' tiles, each copy counted once, and the
// bytes saved by entries that share a copy: one whose offset and size an
// earlier entry has costs nothing more.
struct SharedBytes {
  std::int64_t stored = 0;
  std::int64_t saved = 0;
};
SharedBytes SharedBytesOf(std::span<const core::CacheEntry> entries,
                          std::span<const std::size_t> chosen);

}  // namespace quilt::tool
