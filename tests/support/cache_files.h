// Compact cache and bookmark files made by hand, byte by byte, from the
// layout as written down here (not from the library's own codecs), so that
// tests see the library read and write what the format says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quilt::testing {

// `value` as `bytes` little-endian bytes, appended to `out` or returned.
void PutLittleEndian(std::string& out, std::uint64_t value, int bytes);
std::string LittleEndian(std::uint64_t value, int bytes);
// The little-endian number of `bytes` bytes at `at`; std::out_of_range past the end.
std::uint64_t GetLittleEndian(const std::string& in, std::size_t at, int bytes);

// `bytes` with the byte at `at`, or the little-endian field of `width`
// bytes at `at`, replaced.
std::string WithByte(std::string bytes, std::size_t at, char value);
std::string WithField(std::string bytes, std::size_t at, std::uint64_t value, int width);

// A compact cache: the 8-byte magic, the index offset (8 bytes), the tile
// data, then the index: a 4-byte count and per entry the key (8 bytes),
// offset (8) and size (4).
inline const std::string kCacheMagic("\x20\x71\x63\x66\0\0\0\0", 8);

struct RawEntry {
  std::int64_t key;
  std::int64_t offset;
  std::int32_t size;
  bool operator==(const RawEntry&) const = default;
};

// Header, `data`, then the index at 16 + data size with `entries` as given.
std::string CacheBytes(const std::string& data, const std::vector<RawEntry>& entries);

// FNV-1a, 64 bits, from its offset basis 0xcbf29ce484222325 and prime
// 0x100000001b3.
std::uint64_t Fnv1a64(const std::string& bytes);

// The journal of an extension of the complete cache `old` whose index lies
// at `index_offset`, by the byte map of docs/compact-cache.md: the 64-byte
// header, then old[index_offset..]. `mark` gets the mark the cache's header
// carries while the extension runs.
std::string JournalBytes(const std::string& old, std::size_t index_offset, std::uint32_t* mark);

// A bookmark file: "qbk " and a 4-byte count, then 264-byte records.
std::string BookmarkHeader(std::int32_t count);
// One record: two 4-byte numbers and a 256-byte name field holding `name`
// (not NUL-terminated by this helper), zero-filled after it.
std::string BookmarkRecord(std::int32_t first, std::int32_t second, const std::string& name);

}  // namespace quilt::testing
