// Arbitrary bytes as a picture for the fast PNG encoder: the first byte
// gives its width (1..64), the second whether it keeps alpha (bit 0) and
// how many times each pixel repeats (bits 1..3, 1..8, for runs), the rest
// its pixels, 4 bytes each (the last one repeated to fill the last row; the
// rows past the reader's limit of platform::kMaxJpegSide left out). The
// file must decode, through the compositor's libpng reader, to exactly
// those pixels (opaque where alpha is dropped).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/fast_png.h"
#include "serve/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const int width = data[0] % 64 + 1;
  const bool alpha = (data[1] & 1) != 0;
  const int repeat = (data[1] >> 1 & 7) + 1;
  std::vector<std::uint32_t> pixels;
  for (std::size_t at = 2; at + 4 <= size; at += 4) {
    std::uint32_t v;
    std::memcpy(&v, data + at, 4);
    if (!alpha) v |= 0xFF000000u;
    pixels.insert(pixels.end(), static_cast<std::size_t>(repeat), v);
  }
  if (pixels.empty()) return 0;
  const int height = static_cast<int>(
      std::min<std::size_t>((pixels.size() + width - 1) / width, quilt::platform::kMaxJpegSide));
  pixels.resize(static_cast<std::size_t>(width) * height, pixels.back());
  std::string png;
  if (!quilt::platform::EncodePngFast(
          width, height, [&](int y) { return pixels.data() + static_cast<std::size_t>(y) * width; },
          alpha, png))
    std::abort();
  quilt::platform::DecodedPicture picture;
  if (!quilt::serve::DecodeTile(std::as_bytes(std::span(png.data(), png.size())), picture) ||
      picture.width != width || picture.height != height || picture.pixels != pixels)
    std::abort();
  return 0;
}
