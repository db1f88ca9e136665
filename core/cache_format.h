// The compact cache file, byte by byte (little-endian; docs/compact-cache.md
// has the map):
//   0  magic 20 71 63 66 00 00 00 00; while an extension runs, bytes 4 to 7
//      hold its journal's mark (core/journal_format.h) instead of zeros
//   8  index offset (64-bit)
//  16  tile bytes, concatenated
//  index offset: count (signed 32-bit), then count entries of 20 bytes:
//      key (64-bit), data offset (64-bit), data size (signed 32-bit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/limits.h"
#include "core/little_endian.h"

namespace quilt::core {

// The eight bytes at offset 0: " qcf" and four zero bytes.
inline constexpr std::uint64_t kCacheMagic = 0x66637120;
// Where an extension's mark goes: the magic's four zero bytes.
inline constexpr std::int64_t kMarkPosition = 4;
inline constexpr std::int64_t kCacheHeaderBytes = 16;
inline constexpr std::int64_t kIndexOffsetPosition = 8;
inline constexpr std::int64_t kCountBytes = 4;
inline constexpr std::int64_t kEntryBytes = 20;

// Names of up to this many letters have a key (two bits per letter in bits
// 0 to 39); a longer name has none.
inline constexpr std::size_t kMaxKeyedNameLength = kMaxCacheZoom;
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

struct CacheEntry {
  std::int64_t Key;
  std::int64_t Offset;  // position of the tile's first byte in the cache file
  std::int32_t Size;    // tile length in bytes
};

// The 16-byte header.
void EncodeCacheHeader(std::byte* out, std::int64_t index_offset);
// The 8 bytes at offset 0: the magic, its last four bytes the mark of a
// running extension (0: none).
void EncodeCacheMagic(std::byte* out, std::uint32_t mark);
// The 8-byte index offset field alone, which goes at kIndexOffsetPosition.
void EncodeIndexOffset(std::byte* out, std::int64_t index_offset);
// The index offset of a complete cache's header, or nothing
// (core/cache_index.h's InspectCacheHeader tells the other states apart).
std::optional<std::int64_t> DecodeCacheHeader(const std::byte* in);

// The 4-byte count in front of the entries.
void EncodeCount(std::byte* out, std::int32_t count);
std::int32_t DecodeCount(const std::byte* in);

// Inline: an index of a million entries goes through these once each.
inline void EncodeEntry(const CacheEntry& entry, std::byte* out) {
  StoreLittleEndian(out, static_cast<std::uint64_t>(entry.Key), 8);
  StoreLittleEndian(out + 8, static_cast<std::uint64_t>(entry.Offset), 8);
  StoreLittleEndian(out + 16, static_cast<std::uint32_t>(entry.Size), 4);
}

// The key alone, which a look-up in a mapped index reads.
inline std::int64_t DecodeEntryKey(const std::byte* in) {
  return static_cast<std::int64_t>(LoadLittleEndian(in, 8));
}

inline CacheEntry DecodeEntry(const std::byte* in) {
  return CacheEntry{DecodeEntryKey(in), static_cast<std::int64_t>(LoadLittleEndian(in + 8, 8)),
                    LoadInt32(in + 16)};
}

// Whether the count and `count` whole entries from `index_offset` on lie
// inside a file of `file_size` bytes.
bool IndexFits(std::int64_t count, std::int64_t index_offset, std::int64_t file_size);

// Whether the tile of an entry lies inside a file of `file_size` bytes.
bool TileInside(const CacheEntry& entry, std::int64_t file_size);

// The tile name whose key this is, the inverse of TileKey over tile names
// ("t", then "q r s t"; lower case): the first letter "t" marks the name's
// length. Nothing when no tile name has the key (a key outside bits 0-39,
// or one that a file name not spelled as a tile name gave).
std::optional<std::string> TileNameOfKey(std::int64_t key);

}  // namespace quilt::core
