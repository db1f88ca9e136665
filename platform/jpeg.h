// JPEG decoding (and, for tools and test pictures, encoding). A fatal
// decoder error is a failed decode, never an exit; warnings are ignored, so
// a truncated file yields the rows the decoder could make of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quilt::platform {

// A picture wider or higher than this counts as undecodable. Tiles are 256
// pixels wide; up to four times that still draws, and a hostile header
// can't make the decoder allocate much (a 1024 x 1024 progressive file
// needs about 6 MB of coefficients and 4 MB of pixels).
inline constexpr int kMaxJpegSide = 1024;
// Each scan of a multi-scan (progressive) file costs a pass over the whole
// picture, so the scans count against the picture's size: at most this many
// passes over kMaxJpegSide x kMaxJpegSide pixels (a normal progressive file
// has about ten scans; a 256 x 256 tile may have kMaxJpegScans), and never more than kMaxJpegScans.
// A file with more counts as undecodable, which bounds the time any file can take.
inline constexpr std::int64_t kMaxJpegScanPixels = std::int64_t{16} * kMaxJpegSide * kMaxJpegSide;
inline constexpr int kMaxJpegScans = 256;

// A decoded picture: width x height pixels 0xAARRGGBB (alpha 0xFF), rows
// packed one after the other.
struct DecodedPicture {
  std::vector<std::uint32_t> pixels;
  int width = 0;
  int height = 0;
};

// A picture's pixels as packed RGB rows (3 bytes a pixel, alpha dropped), as
// the encoders take them.
inline std::vector<std::uint8_t> RgbOf(const DecodedPicture& picture) {
  std::vector<std::uint8_t> rgb(picture.pixels.size() * 3);
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
    const std::uint32_t p = picture.pixels[i];
    rgb[3 * i] = static_cast<std::uint8_t>(p >> 16);
    rgb[3 * i + 1] = static_cast<std::uint8_t>(p >> 8);
    rgb[3 * i + 2] = static_cast<std::uint8_t>(p);
  }
  return rgb;
}

// Decodes `bytes` into `picture`. With `rows` below the picture's height only
// the first `rows` rows are decoded (the rest are 0); the decoder then stops
// early, which saves the work for the rows below. False, with `picture`
// emptied, on a fatal error, a picture larger than kMaxJpegSide, more scans
// than its size allows, or a colour space that has no RGB conversion (CMYK).
bool DecodeJpeg(std::span<const std::byte> bytes, DecodedPicture& picture, int rows = kMaxJpegSide);

// Decodes `bytes` made `reduce` (2, 4 or 8) times smaller a side in the
// decoder's inverse DCT, where it can scale there (libjpeg's scale_denom):
// the picture is then ceil(side / reduce) a side, each pixel close to the
// average of its reduce x reduce square, for a fraction of a whole decode's
// time. Elsewhere (Windows' decoder, or another `reduce`) it is decoded
// whole; its width says which. Fails as DecodeJpeg does.
bool DecodeJpegReduced(std::span<const std::byte> bytes, int reduce, DecodedPicture& picture);

// How the colour is sampled: kHalf is 4:2:0, as tile services send photos;
// kFull keeps every chroma sample, so that flat 8 x 8 blocks decode to
// their colour within rounding.
enum class Chroma { kHalf, kFull };

// Encodes width x height pixels given as packed RGB rows (3 bytes a pixel)
// at `quality` (1..100) into `jpeg`. False, with `jpeg` emptied, when the
// pixels do not fill the extent or the encoder fails.
bool EncodeJpeg(std::span<const std::uint8_t> rgb, int width, int height, int quality,
                Chroma chroma, std::string& jpeg);

// EncodeJpeg of width x height pixels 0xAARRGGBB (alpha ignored), rows
// packed, handed to the encoder as they are where it reads that layout.
bool EncodeJpegPixels(std::span<const std::uint32_t> pixels, int width, int height, int quality,
                      Chroma chroma, std::string& jpeg);

// Takes the rows of a picture as they are decoded, so that they can go
// straight where they are wanted instead of into a whole picture first.
class RowSink {
 public:
  // The picture's extent, before any row; false refuses the picture (the
  // decode then fails).
  virtual bool Begin(int width, int height) = 0;
  // Where row y goes: room for width pixels 0xAARRGGBB, pixel 0 first.
  virtual std::uint32_t* Row(int y) = 0;
  // Row y has been written where Row(y) said.
  virtual void Done(int /*y*/) {}

 protected:
  ~RowSink() = default;
};

// The part of a picture its caller keeps: rows top..bottom-1 and, of each of
// them, the pixels left..right-1 (either range clipped to the picture).
struct PictureRegion {
  int top = 0;
  int bottom = kMaxJpegSide;
  int left = 0;
  int right = kMaxJpegSide;
};

// What DecodeJpegRows made: the picture's extent and the rows it wrote.
struct DecodedRows {
  int width = 0;
  int height = 0;
  int rows = 0;  // rows region.top..rows-1 were written
};

// Decodes the rows of `region` of `bytes` into `sink`, top to bottom: only
// those rows go to the sink, and of each the region's pixels are written as
// a whole decode gives them (other pixels of the row may be written too,
// those near the region with other values). Rows above the region and
// pixels far beside it are left out of the decode where the decoder can do
// so without changing the pixels kept, and it stops after the region's last
// row. The rows written are fewer than
// asked only when the decoder could make no more of the file. Nothing, with
// no row written, where DecodeJpeg fails: every check is made before the
// first row.
std::optional<DecodedRows> DecodeJpegRows(std::span<const std::byte> bytes, RowSink& sink,
                                          PictureRegion region);

}  // namespace quilt::platform
