// Byte-level helpers of the cache file: little-endian fields and the header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

namespace quilt::cache::detail {

inline void StoreLittleEndian(std::byte* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::byte>(value >> (8 * i));
}

inline std::uint64_t LoadLittleEndian(const std::byte* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i)
    value |= std::uint64_t{std::to_integer<std::uint8_t>(in[i])} << (8 * i);
  return value;
}

// Reads the 16-byte header from the start of the file. False unless the
// first 8 bytes are the magic and the index offset lies behind the header.
bool ReadHeader(platform::File& file, std::int64_t& index_offset);

// Writes the 16-byte header at the start of the file.
bool WriteHeader(platform::File& file, std::int64_t index_offset);

// Writes the index offset at byte 8 and flushes it to the medium.
bool WriteIndexOffset(platform::File& file, std::int64_t index_offset);

}  // namespace quilt::cache::detail
