// A PNG encoder for pictures made anew on every request (the WMS's maps,
// @2x tiles), several times quicker than a general deflate at its fastest
// level for about as many bytes on photographs: each row takes the filter
// (Sub, Up or Paeth) whose bytes are nearest zero, and each band of rows is
// one dynamic-Huffman deflate block of their bytes (codes from a quarter of
// its rows, at most 12 bits long), with a run of one repeated pixel as
// matches one pixel back (so flat areas stay a few bytes), or stored where
// no code would shorten it. No search for repeated patterns: text and
// hatching come out larger than from a general deflate. Lossless: the file
// decodes to the pixels given. POSIX builds (Adler-32 and CRC-32 from
// libdeflate).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quilt::platform {

// The widest and highest picture EncodePngFast takes: its one IDAT chunk
// then stays below PNG's limit of 2^31 bytes.
inline constexpr int kMaxFastPngSide = 1 << 14;

// Encodes width x height pixels 0xAARRGGBB (not premultiplied), row y at
// row_of(y), as an 8-bit RGBA PNG when `alpha` is set, else RGB (alpha
// dropped), into `png`. False, with `png` emptied, when a side is below 1
// or above kMaxFastPngSide.
bool EncodePngFast(int width, int height, const std::function<const std::uint32_t*(int)>& row_of,
                   bool alpha, std::string& png);

}  // namespace quilt::platform
