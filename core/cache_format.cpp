/*
 * Converts the compact cache's header, index offset and count to bytes and back, and tile names to
 * 64-bit keys and back. It works on buffers the caller supplies and touches no file. IndexFits and
 * TileInside hold numbers read from a file against its size, before they are used to size an
 * allocation or a read.
 */
#include "core/cache_format.h"

#include "core/cache_index.h"
#include "core/little_endian.h"

namespace quilt::core {

// The walk starts with the last letter at bit 38, so a 20th letter lands at bit 0; the length
// check keeps the shift from turning negative. "tq" gives 0 at bit 38 and 3 at bit 36, so its key
// is 3 << 36.
std::int64_t TileKey(std::string_view name) {
  if (name.size() > kMaxKeyedNameLength) return kNoKey;
  std::uint64_t key = 0;
  int shift = 38;
  for (auto letter = name.rbegin(); letter != name.rend(); ++letter, shift -= 2) {
    // 0x71 is "q"; only the low two bits of the difference count.
    const std::uint64_t quarter = (static_cast<unsigned char>(*letter) - 0x71u) & 3u;
    key |= quarter << shift;
  }
  return static_cast<std::int64_t>(key);
}

void EncodeCacheHeader(std::byte* out, std::int64_t index_offset) {
  StoreLittleEndian(out, kCacheMagic, 8);
  EncodeIndexOffset(out + kIndexOffsetPosition, index_offset);
}

void EncodeCacheMagic(std::byte* out, std::uint32_t mark) {
  StoreLittleEndian(out, kCacheMagic | std::uint64_t{mark} << 32, 8);
}

void EncodeIndexOffset(std::byte* out, std::int64_t index_offset) {
  StoreLittleEndian(out, static_cast<std::uint64_t>(index_offset), 8);
}

std::optional<std::int64_t> DecodeCacheHeader(const std::byte* in) {
  const CacheHeader header = InspectCacheHeader(in, kCacheHeaderBytes);
  if (header.state != HeaderState::kComplete) return std::nullopt;
  return header.index_offset;
}

void EncodeCount(std::byte* out, std::int32_t count) {
  StoreLittleEndian(out, static_cast<std::uint32_t>(count), 4);
}

std::int32_t DecodeCount(const std::byte* in) { return LoadInt32(in); }

bool IndexFits(std::int64_t count, std::int64_t index_offset, std::int64_t file_size) {
  // Nothing is allocated for entries the file can't hold.
  const std::int64_t room = file_size - index_offset - kCountBytes;
  // Dividing the room avoids a product that could overflow: with 40 bytes left, at most 2 entries
  // fit.
  return count >= 0 && index_offset >= 0 && room >= 0 && count <= room / kEntryBytes;
}

bool TileInside(const CacheEntry& entry, std::int64_t file_size) {
  return entry.Offset >= 0 && entry.Size >= 0 && file_size >= 0 && entry.Offset <= file_size &&
         entry.Size <= file_size - entry.Offset;
}

std::optional<std::string> TileNameOfKey(std::int64_t key) {
  constexpr std::int64_t kKeyBits = 2 * static_cast<std::int64_t>(kMaxKeyedNameLength);
  if (key <= 0 || key >= (std::int64_t{1} << kKeyBits)) return std::nullopt;
  const auto bits = static_cast<std::uint64_t>(key);
  // A name of n letters puts its first letter, "t" (3), in bits 40-2n and
  // 41-2n, with nothing below.
  for (std::size_t length = 1; length <= kMaxKeyedNameLength; ++length) {
    const auto first = static_cast<int>(kKeyBits - 2 * static_cast<std::int64_t>(length));
    // Bits below this position mean a longer name: 3 << 36 fails at length 1 and passes at length
    // 2, giving "tq".
    if ((bits & ((std::uint64_t{1} << first) - 1)) != 0) continue;
    // Any longer length would find 0 ("q") as its first letter, so no later pass could succeed.
    if (((bits >> first) & 3u) != 3u) return std::nullopt;
    std::string name(length, 't');
    for (std::size_t i = 1; i < length; ++i) {
      name[i] = static_cast<char>('q' + ((bits >> (first + 2 * static_cast<int>(i))) & 3u));
    }
    return name;
  }
  return std::nullopt;
}

}  // namespace quilt::core
