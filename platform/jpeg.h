// JPEG decoding (and, for tools and test pictures, encoding) on libjpeg's
// (6b) interface. A fatal decoder error is a failed decode, never an exit;
// warnings are ignored, so a truncated file yields the rows the decoder
// could make of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quilt::platform {

// A picture wider or higher than this counts as undecodable, so a hostile
// file cannot make the decoder allocate much memory.
inline constexpr int kMaxJpegSide = 4096;
// Progressive files with more scans than this count as undecodable: each
// scan costs a pass over the whole picture, and a normal file has about ten.
inline constexpr int kMaxJpegScans = 256;

// A decoded picture: width x height pixels 0xAARRGGBB (alpha 0xFF), rows
// packed one after the other.
struct DecodedPicture {
  std::vector<std::uint32_t> pixels;
  int width = 0;
  int height = 0;
};

// Decodes `bytes` into `picture`. With `rows` below the picture's height only
// the first `rows` rows are decoded (the rest are 0); the decoder then stops
// early, which saves the work for the rows below. False, with `picture`
// emptied, on a fatal error, a picture larger than kMaxJpegSide, too many
// scans, or a colour space that has no RGB conversion (CMYK).
bool DecodeJpeg(std::span<const std::byte> bytes, DecodedPicture& picture, int rows = kMaxJpegSide);

// How the colour is sampled: kHalf is 4:2:0, as tile services send photos;
// kFull keeps every chroma sample, so that flat 8 x 8 blocks decode to
// their colour within rounding.
enum class Chroma { kHalf, kFull };

// Encodes width x height pixels given as packed RGB rows (3 bytes a pixel)
// at `quality` (1..100) into `jpeg`. False, with `jpeg` emptied, when the
// pixels do not fill the extent or libjpeg fails.
bool EncodeJpeg(std::span<const std::uint8_t> rgb, int width, int height, int quality,
                Chroma chroma, std::string& jpeg);

}  // namespace quilt::platform
