// Pictures of the OGC map service: tiles decoded to pixels, and composed
// maps encoded. Pixels are 0xAARRGGBB, as platform/blit.h draws them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/jpeg.h"

namespace quilt::serve {

// Decodes a JPEG (through platform/jpeg.h, as the library's mosaic does),
// PNG or WebP (platform/webp.h) tile; false, with the picture emptied, when
// it is none of them or doesn't decode, or is larger than
// platform::kMaxJpegSide a side. A JPEG is decoded `reduce` (2, 4 or 8)
// times smaller a side where the decoder can (platform::DecodeJpegReduced);
// the picture's width says whether it was.
bool DecodeTile(std::span<const std::byte> bytes, platform::DecodedPicture& picture,
                int reduce = 1);

enum class MapFormat { kPng, kJpeg };

// A PNG of width x height pixels 0xAARRGGBB, row y at row_of(y), with its
// alpha when `alpha` is set: the rows after the Up filter (none at level 0,
// stored), compressed by libdeflate at `level` (0..12; 1 suits a preview:
// about half of zlib's level 1 time for a few per cent fewer bytes on
// photographs). libpng writes the chunks around them. False when an
// extent or the level is out of range, or an encoder fails.
bool EncodePng(int width, int height, const std::function<const std::uint32_t*(int)>& row_of,
               bool alpha, int level, std::string& out);

// Encodes a picture made for one request (a map, an @2x tile): a PNG by
// platform/fast_png.h, which takes a fraction of libdeflate's time at its
// fastest level for about as many bytes, keeping its alpha when `alpha` is
// set; a JPEG at quality 90, 4:2:0. Both drop the alpha otherwise. False
// when the encoder fails.
bool EncodePicture(const platform::DecodedPicture& picture, MapFormat format, bool alpha,
                   std::string& out);

}  // namespace quilt::serve
