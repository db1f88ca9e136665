// PNG encoding on libpng, for tiles made in memory (the tools' map tiles).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quilt::platform {

// Encodes width x height pixels given as packed RGB rows (3 bytes a pixel)
// as an 8-bit RGB PNG into `png`. False, with `png` emptied, when the pixels
// do not fill the extent or libpng fails.
bool EncodePng(std::span<const std::uint8_t> rgb, int width, int height, std::string& png);

// As EncodePng, from RGBA rows (4 bytes a pixel, alpha not premultiplied),
// as an 8-bit RGBA PNG.
bool EncodePngWithAlpha(std::span<const std::uint8_t> rgba, int width, int height,
                        std::string& png);

}  // namespace quilt::platform
