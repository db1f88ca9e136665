// Pictures of the OGC map service: tiles decoded to pixels, and composed
// maps encoded. Pixels are 0xAARRGGBB, as platform/blit.h draws them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/jpeg.h"

namespace quilt::serve {

// Decodes a JPEG (through platform/jpeg.h, as the library's mosaic does),
// PNG or WebP (platform/webp.h) tile; false, with the picture emptied, when it is neither or
// doesn't decode, or is larger than platform::kMaxJpegSide a side.
bool DecodeTile(std::span<const std::byte> bytes, platform::DecodedPicture& picture);

enum class MapFormat { kPng, kJpeg };

// Encodes a picture; a PNG keeps its alpha when `alpha` is set, else both
// formats drop it. False when the encoder fails.
bool EncodePicture(const platform::DecodedPicture& picture, MapFormat format, bool alpha,
                   std::string& out);

}  // namespace quilt::serve
