// A new compact cache written from the tiles of open caches (merge, and
// pack --dedup of an existing cache) or from plain files (pack of a new
// cache): the file written beside the output as OUT.partial, its header's
// index offset 0 until the end, and renamed over the output only when whole,
// so a write that fails or is killed part-way leaves an existing output as
// it was and a new one absent.
//
// Entries of one input that share a tile's bytes (the same offset and size)
// share them in the output too. With `dedup`, so does every tile equal byte
// for byte to one written before: its entry points at that copy. A library
// reader takes such entries as any others (docs/compact-cache.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cachefile/cache_file.h"
#include "cli/errors.h"
#include "core/repeat_finder.h"
#include "platform/file.h"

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

// A new compact cache written from plain files, for pack: the same partial
// file, index and renaming as WriteCache, the tiles gathered in a large
// buffer so that the output takes few big writes. Only the entries stay in
// memory. With `dedup`, a tile equal byte for byte to one kept before
// shares its copy. A writer dropped before Finish removes its partial file.
class FileCacheWriter {
 public:
  // For `out`, where nothing stands yet.
  FileCacheWriter(const std::string& out, bool dedup);
  ~FileCacheWriter();
  FileCacheWriter(const FileCacheWriter&) = delete;
  FileCacheWriter& operator=(const FileCacheWriter&) = delete;

  enum class Read { kRead, kUnreadable, kTooLarge };
  // Reads the tile in `path` behind those kept so far, opened without
  // sharing as the library's builder opens one: kUnreadable when another
  // opener holds it, or it can't be opened or read in full; kTooLarge (with
  // `size`) when no entry's size holds it. `bytes` views what was read
  // until the next call.
  Read ReadTile(const std::string& path, std::span<const std::byte>& bytes, std::int64_t& size);
  // Keeps the tile read last under `key` (one no kept tile has).
  void Keep(std::int64_t key);
  // Writes the index (descending keys) and the header, and renames the file
  // into place. Throws Failure naming the output, as every step here does.
  WrittenCache Finish();

  std::int64_t tiles() const { return static_cast<std::int64_t>(index_.size()); }
  // The key of the entry kept `at`-th.
  std::int64_t KeyAt(std::size_t at) const { return Unpack(index_[at]).Key; }

 private:
  void Flush();
  Failure Fail(const std::string& what);

  std::string out_, partial_;
  bool dedup_;
  platform::File file_;
  // Tiles not yet written, the last one read behind them; left uninitialized,
  // as every byte of it is read into before it is used.
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t capacity_;
  std::size_t kept_ = 0;       // bytes of buffer_ that are kept tiles
  std::int64_t buffer_start_;  // the file offset of buffer_[0]
  std::int32_t last_size_ = 0;
  // An entry in 16 bytes: the key's 40 bits and the size's low 24, then the
  // offset's 57 and the size's high 7; in blocks, so that growing never
  // holds two copies.
  struct PackedEntry {
    std::uint64_t key_size, offset_size;
  };
  static PackedEntry Pack(const core::CacheEntry& entry);
  static core::CacheEntry Unpack(const PackedEntry& packed);
  std::deque<PackedEntry> index_;
  core::RepeatFinder stored_;
  std::vector<std::byte> earlier_;
  WrittenCache written_;
  bool finished_ = false;
};

}  // namespace quilt::tool
