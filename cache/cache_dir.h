// The open compact cache: the index of a cache file held in memory, ordered
// by tile key, and the cache file itself, held without sharing.
//
// File layout (little-endian; docs/compact-cache.md has the byte map):
//   0  magic 20 71 63 66 00 00 00 00
//   8  index offset (64-bit)
//  16  tile bytes, concatenated
//  index offset: count (signed 32-bit), then count entries of 20 bytes:
//      key (64-bit), data offset (64-bit), data size (signed 32-bit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace quilt::cache {

// The eight bytes at offset 0: " qcf" and four zero bytes.
inline constexpr std::uint64_t kCacheMagic = 0x66637120;
inline constexpr std::int64_t kHeaderBytes = 16;
inline constexpr std::int64_t kIndexOffsetPosition = 8;
inline constexpr std::int64_t kCountBytes = 4;
inline constexpr std::int64_t kEntryBytes = 20;

// Names of up to this many letters have a key (two bits per letter in bits
// 0 to 39); a longer name has none.
inline constexpr std::size_t kMaxKeyedNameLength = 20;
// The key of a name that has none; a look-up of it finds nothing, whatever
// keys a file holds.
inline constexpr std::int64_t kNoKey = -1;

// The tile key: the last letter of the name in bits 38-39, the one before it
// in bits 36-37, and so on; each letter gives its code minus 0x71 ("q"),
// modulo 4, so "q" "r" "s" "t" give 0 1 2 3 and case doesn't count. The empty
// name gives 0. A name longer than kMaxKeyedNameLength gives kNoKey: it names
// no tile of zoom levels 1 to 20, and packing its first letters below bit 0
// would make it collide with shorter names.
std::int64_t TileKey(std::string_view name);

struct TCasheEntry {
  std::int64_t Key;
  std::int64_t Offset;  // position of the tile's first byte in the cache file
  std::int32_t Size;    // tile length in bytes
};

class TCasheDir {
 public:
  TCasheDir() = default;
  ~TCasheDir();
  TCasheDir(const TCasheDir&) = delete;
  TCasheDir& operator=(const TCasheDir&) = delete;

  // Opens an existing cache file for reading and writing without sharing,
  // checks the magic and loads the index. Returns Stream(), or null (with
  // the object closed) when the file can't be opened or is not a complete
  // cache. An open file is closed first.
  platform::File* Open(const std::string& path);
  // Empties the index and closes the file. Returns 0.
  std::int32_t Close();

  std::int32_t Count() const { return static_cast<std::int32_t>(entries_.size()); }
  // The entry at a position, or null when the position is outside 0..Count()-1.
  const TCasheEntry* Entry(std::int32_t position) const;
  // Removes the entry at a position; does nothing outside 0..Count()-1.
  void Delete(std::int32_t position);

  // Insert an entry so that the index stays in descending key order, in
  // front of entries of an equal key; return its position. AddTile returns
  // -1 and adds nothing for a name without a key.
  std::int32_t AddTile(std::string_view name, std::int32_t size, std::int64_t offset);
  std::int32_t AddEntry(std::int64_t key, std::int64_t offset, std::int32_t size);
  // Adds entries as AddEntry would one after the other, in the order given,
  // in O((n + m) log) time instead of one insertion each.
  void AddEntries(std::vector<TCasheEntry> entries);

  // The first position holding the name's key, or -1.
  std::int32_t IndexOfName(std::string_view name) const;
  // The first position holding a key, or -1.
  std::int32_t IndexOfKey(std::int64_t key) const;

  // Writes the count and every entry in index order at the file's current
  // position. 0, or -1 when a write failed.
  std::int32_t WriteIndex(platform::File& file) const;
  // Reads a count and that many entries at the file's current position and
  // adds them as AddEntry would. Returns -1, adding nothing, when the count
  // is negative or the entries don't lie inside the file in full, or when an
  // entry holds a negative offset or size. An entry whose tile reaches
  // past the end of the file is kept; reading that tile fails.
  std::int32_t ReadIndex(platform::File& file);

  // The open cache file, or null. Tiles are read by positioning it at an
  // entry's Offset and reading Size bytes.
  platform::File* Stream() { return stream_.get(); }

  // Copies the bytes of the tile at a position into `tile`. False when the
  // position is out of range or the entry doesn't lie inside the file; the
  // file's size is checked before anything is allocated.
  bool ReadTile(std::int32_t position, std::vector<std::byte>& tile);

 private:
  // Entries from old_size on were appended in the order they were added;
  // moves them to where AddEntry one after the other would have put them.
  void SettleTail(std::size_t old_size);

  std::vector<TCasheEntry> entries_;
  std::unique_ptr<platform::File> stream_;
};

}  // namespace quilt::cache
