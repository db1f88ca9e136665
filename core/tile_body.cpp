/*
 * Tells whether bytes form a complete JPEG, PNG or WebP by following the format's lengths and
 * markers to the end of the body. IsWholeTile picks a checker by the first byte, and the checker
 * then tests the rest of the signature. The byte readers check no bounds, so each checker must
 * make sure the bytes exist before it reads them. PNG checksums and compressed data are not
 * verified.
 */
#include "core/tile_body.h"

#include <cstdint>

namespace quilt::core {
namespace {

uint32_t Byte(std::span<const std::byte> b, size_t i) { return std::to_integer<uint32_t>(b[i]); }

uint32_t BigEndian16(std::span<const std::byte> b, size_t i) {
  return Byte(b, i) << 8 | Byte(b, i + 1);
}

uint32_t BigEndian32(std::span<const std::byte> b, size_t i) {
  return BigEndian16(b, i) << 16 | BigEndian16(b, i + 2);
}

// For WebP, whose RIFF sizes are little-endian; JPEG and PNG store theirs big-endian.
uint32_t LittleEndian32(std::span<const std::byte> b, size_t i) {
  return Byte(b, i) | Byte(b, i + 1) << 8 | Byte(b, i + 2) << 16 | Byte(b, i + 3) << 24;
}

bool IsFrameHeader(uint32_t marker) {
  // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// At the top of the loop p stands where a marker must begin, either after a segment or where a
// scan's data ended.
bool WholeJpeg(std::span<const std::byte> b) {
  const size_t n = b.size();
  if (n < 4 || Byte(b, 0) != 0xFF || Byte(b, 1) != 0xD8) return false;
  size_t p = 2;
  bool framed = false, scanned = false;
  while (true) {
    if (p + 2 > n || Byte(b, p) != 0xFF) return false;
    while (p + 1 < n && Byte(b, p + 1) == 0xFF) ++p;  // fill bytes
    if (p + 2 > n) return false;
    const uint32_t marker = Byte(b, p + 1);
    p += 2;
    if (marker == 0xD9) return scanned && p == n;  // EOI ends the body
    if (marker == 0x00 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01)
      return false;  // no segment starts so between scans
    if (p + 2 > n) return false;
    const uint32_t length = BigEndian16(b, p);
    // The length counts its own two bytes, so less than 2 is malformed and p + length is where the
    // next marker begins.
    if (length < 2 || p + length > n) return false;
    if (IsFrameHeader(marker)) {
      // Precision, height, width, components.
      if (length < 8 || BigEndian16(b, p + 3) == 0 || BigEndian16(b, p + 5) == 0) return false;
      const uint32_t components = Byte(b, p + 7);
      // Eight bytes up to the component count, then three for each component: a three-component
      // frame has length 17.
      if (components == 0 || components > 4 || length != 8 + 3 * components) return false;
      framed = true;
    }
    p += length;
    if (marker != 0xDA) continue;
    if (!framed) return false;
    scanned = true;
    // The entropy-coded data runs to the next marker: FF followed by neither
    // a stuffed 00 nor a restart marker.
    while (true) {
      // The data ran out before a marker ended the scan, as in a body cut short.
      if (p + 1 >= n) return false;
      if (Byte(b, p) == 0xFF) {
        const uint32_t next = Byte(b, p + 1);
        if (next != 0x00 && !(next >= 0xD0 && next <= 0xD7) && next != 0xFF) break;
        // After FF FF only one byte is skipped, since the second FF may start the marker: in FF FF
        // D9 the end marker is still found.
        p += next == 0xFF ? 1 : 2;
      } else {
        ++p;
      }
    }
  }
}

bool WholePng(std::span<const std::byte> b) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const size_t n = b.size();
  if (n < 8) return false;
  for (size_t i = 0; i < 8; ++i)
    if (Byte(b, i) != kSignature[i]) return false;
  size_t p = 8;
  bool first = true;
  while (true) {
    if (p + 12 > n) return false;  // length, type, CRC at the least
    const uint32_t length = BigEndian32(b, p);
    // Subtracting from n cannot wrap after the test above, whereas adding a huge length to p could
    // where size_t has 32 bits.
    if (length > 0x7FFFFFFFu || length > n - p - 12) return false;
    for (size_t i = 4; i < 8; ++i) {
      const uint32_t c = Byte(b, p + i);
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    const bool ihdr = BigEndian32(b, p + 4) == 0x49484452u;  // "IHDR"
    const bool iend = BigEndian32(b, p + 4) == 0x49454E44u;  // "IEND"
    // Refuses both a first chunk other than IHDR and a second IHDR later on.
    if (first != ihdr) return false;
    if (ihdr && (length != 13 || BigEndian32(b, p + 8) == 0 || BigEndian32(b, p + 12) == 0))
      return false;
    first = false;
    // Steps over length, type, data and CRC: IHDR at 8 with 13 bytes of data puts the next chunk
    // at 33.
    p += 12 + length;
    if (iend) return length == 0 && p == n;
  }
}

bool WholeWebp(std::span<const std::byte> b) {
  const size_t n = b.size();
  if (n < 20) return false;
  if (BigEndian32(b, 0) != 0x52494646u || BigEndian32(b, 8) != 0x57454250u)
    return false;  // RIFF, WEBP
  // The RIFF size leaves out its first 8 bytes, so a body of 100 bytes states 92. The sum is
  // 64-bit so that a size near 2^32 cannot wrap to a small one.
  if (uint64_t{LittleEndian32(b, 4)} + 8 != n) return false;
  const uint32_t chunk = BigEndian32(b, 12);
  const bool known = chunk == 0x56503820u || chunk == 0x5650384Cu || chunk == 0x56503858u;
  // Only the first chunk's length is checked, its data starting at byte 20; chunks after it are
  // not read.
  return known && uint64_t{LittleEndian32(b, 16)} + 20 <= n;  // VP8 , VP8L, VP8X
}

}  // namespace

bool IsWholeTile(std::span<const std::byte> bytes) {
  if (bytes.size() < 4) return false;
  switch (Byte(bytes, 0)) {
    case 0xFF:
      return WholeJpeg(bytes);
    case 0x89:
      return WholePng(bytes);
    case 'R':
      return WholeWebp(bytes);
    default:
      return false;
  }
}

}  // namespace quilt::core
