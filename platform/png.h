// PNG encoding on libpng, for tiles made in memory (the tools' map tiles).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quilt::platform {

// How the pixels are deflated: zlib's default level, or its run-length
// strategy, which on photographs and other noisy pictures, once PNG's
// filters have left small differences, makes files as small in well under
// half the time, but finds no repeated patterns (text, hatching).
enum class Deflate { kDefault, kRunLength };

// Encodes width x height pixels given as packed RGB rows (3 bytes a pixel)
// as an 8-bit RGB PNG into `png`. False, with `png` emptied, when the pixels
// do not fill the extent or libpng fails.
bool EncodePng(std::span<const std::uint8_t> rgb, int width, int height, std::string& png,
               Deflate deflate = Deflate::kDefault);

// As EncodePng, from RGBA rows (4 bytes a pixel, alpha not premultiplied),
// as an 8-bit RGBA PNG.
bool EncodePngWithAlpha(std::span<const std::uint8_t> rgba, int width, int height, std::string& png,
                        Deflate deflate = Deflate::kDefault);

}  // namespace quilt::platform
