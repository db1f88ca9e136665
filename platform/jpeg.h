// JPEG decoding (and, for tools and test pictures, encoding) on libjpeg's
// (6b) interface. A fatal decoder error is a failed decode, never an exit;
// warnings are ignored, so a truncated file yields the rows the decoder
// could make of it.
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

// Decodes `bytes` into `picture`. With `rows` below the picture's height only
// the first `rows` rows are decoded (the rest are 0); the decoder then stops
// early, which saves the work for the rows below. False, with `picture`
// emptied, on a fatal error, a picture larger than kMaxJpegSide, more scans
// than its size allows, or a colour space that has no RGB conversion (CMYK).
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

// Takes the rows of a picture as they are decoded, so that they can go
// straight where they are wanted instead of into a whole picture first.
class RowSink {
 public:
  // The picture's extent, before any row; false refuses the picture (the
  // decode then fails).
  virtual bool Begin(int width, int height) = 0;
  // Where row y goes: room for width pixels 0xAARRGGBB.
  virtual std::uint32_t* Row(int y) = 0;
  // Row y has been written where Row(y) said.
  virtual void Done(int /*y*/) {}

 protected:
  ~RowSink() = default;
};

// What DecodeJpegRows made: the picture's extent and the rows it wrote.
struct DecodedRows {
  int width = 0;
  int height = 0;
  int rows = 0;
};

// Decodes the first `rows` rows of `bytes` (all of them at kMaxJpegSide) into
// `sink`, top to bottom, stopping early after them. The rows written are
// fewer than asked only when the decoder could make no more of the file.
// Nothing, with no row written, where DecodeJpeg fails: every check is made
// before the first row.
std::optional<DecodedRows> DecodeJpegRows(std::span<const std::byte> bytes, RowSink& sink,
                                          int rows);

}  // namespace quilt::platform
