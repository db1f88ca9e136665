// What counts as a tile body: one that begins with the JPEG (JFIF: FF D8 FF
// E0) or PNG (89 50 4E 47) signature.
#pragma once

#include <cstddef>
#include <span>

namespace quilt::core {

inline bool HasTileSignature(std::span<const std::byte> body) {
  if (body.size() < 4) return false;
  const auto b = [&](std::size_t i) { return std::to_integer<unsigned>(body[i]); };
  const bool jfif = b(0) == 0xFF && b(1) == 0xD8 && b(2) == 0xFF && b(3) == 0xE0;
  const bool png = b(0) == 0x89 && b(1) == 'P' && b(2) == 'N' && b(3) == 'G';
  return jfif || png;
}

}  // namespace quilt::core
