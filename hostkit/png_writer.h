// Writes a bitmap's pixels as an 8-bit RGB PNG file; one writer per platform.
#pragma once

#include <cstdint>

namespace quilt::hostkit {

// `pixels` holds height packed rows of width pixels 0xAARRGGBB (alpha is
// dropped); width and height are positive; level is zlib's 0..9, or
// kDefaultPngLevel. False when the file can't be written whole.
inline constexpr int kDefaultPngLevel = -1;
bool WritePngFile(const char* path, const std::uint32_t* pixels, std::int32_t width,
                  std::int32_t height, int level);

}  // namespace quilt::hostkit
