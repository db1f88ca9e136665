// Little-endian fields of the file formats.
#pragma once

#include <cstdint>

namespace quilt::core {

// Writes the low `bytes` bytes of value, least significant first.
inline void StoreLittleEndian(void* out, std::uint64_t value, int bytes) {
  auto* o = static_cast<unsigned char*>(out);
  for (int i = 0; i < bytes; ++i) o[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline std::uint64_t LoadLittleEndian(const void* in, int bytes) {
  const auto* b = static_cast<const unsigned char*>(in);
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t{b[i]} << (8 * i);
  return value;
}

// A signed 32-bit field.
inline std::int32_t LoadInt32(const void* in) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(LoadLittleEndian(in, 4)));
}

}  // namespace quilt::core
