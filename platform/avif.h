// AVIF encoding and decoding on libavif (AV1 through Debian's codecs), for
// the tools only, like platform/webp.h: libquilt never links it.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "platform/jpeg.h"

namespace quilt::platform {

// quality 0..100 maps onto AV1's quantizers (100 is the finest); speed is
// libavif's (0 slowest .. 10 fastest). Full chroma keeps the edges of map
// pictures; half chroma (4:2:0) suits photographs.
struct AvifOptions {
  int quality = 60;
  int speed = 8;
  bool full_chroma = false;
};

// Encodes a picture of 0xAARRGGBB pixels (alpha dropped) into `avif`. False,
// with `avif` emptied, when the pixels do not fill the extent or the encoder
// fails (a libavif without an AV1 encoder among them).
bool EncodeAvif(const DecodedPicture& picture, const AvifOptions& options, std::string& avif);

// Decodes `bytes` into 0xAARRGGBB pixels. False, with `picture` emptied,
// for bytes libavif can't decode or a picture larger than kMaxJpegSide a side.
bool DecodeAvif(std::span<const std::byte> bytes, DecodedPicture& picture);

}  // namespace quilt::platform
