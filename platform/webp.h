// WebP encoding and decoding on libwebp, for the tools only: the library's
// tiles stay JPEG and PNG, so libquilt never links it (quilt_platform_webp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/jpeg.h"

namespace quilt::platform {

// Lossy at a quality (0..100, as libwebp counts it), or lossless, where the
// quality says how hard the encoder tries for fewer bytes. method is
// libwebp's speed and size trade (0 fastest .. 6 smallest).
struct WebpOptions {
  bool lossless = false;
  int quality = 75;
  int method = 4;
};

// Encodes width x height pixels given as packed RGB rows (3 bytes a pixel)
// into `webp`. False, with `webp` emptied, when the pixels do not fill the
// extent, the extent is beyond WebP's 16383 a side, or the encoder fails.
bool EncodeWebp(std::span<const std::uint8_t> rgb, int width, int height,
                const WebpOptions& options, std::string& webp);

// Encodes a picture of 0xAARRGGBB pixels, keeping its alpha (lossy files
// carry it losslessly beside the colours). False, with `webp` emptied, as above.
bool EncodeWebp(const DecodedPicture& picture, const WebpOptions& options, std::string& webp);

// Decodes `bytes` into 0xAARRGGBB pixels (a picture without alpha has 0xFF).
// False, with `picture` emptied, for bytes libwebp can't decode, an
// animation, or a picture larger than kMaxJpegSide a side.
bool DecodeWebp(std::span<const std::byte> bytes, DecodedPicture& picture);

}  // namespace quilt::platform
