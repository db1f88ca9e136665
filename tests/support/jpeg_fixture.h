// JPEG fixture tiles for tests: pictures made of flat 8 x 8 blocks,
// encoded at quality 100 without chroma subsampling. Each block then holds
// only its DC coefficient, so every decoded pixel is the block's colour to
// within the rounding of the colour conversion (kJpegTolerance per channel).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quilt::testing {

inline constexpr int kJpegTolerance = 2;

// The colour 0xRRGGBB of the 8 x 8 block (block_x, block_y).
using BlockColour = std::function<std::uint32_t(int block_x, int block_y)>;

// A JPEG of width x height pixels (multiples of 8) painted block by block.
std::string EncodeJpeg(int width, int height, const BlockColour& colour);

// The same as a progressive file, encoded with libjpeg directly. `passes`
// 0: the library's usual script (10 scans); n > 0: n passes of 190 scans
// each, one per coefficient and component, each pass adding a bit (190 * n
// scans): the scan bombs of the decoder's tests and benchmark. Not in the
// Windows build, which has no libjpeg.
std::string EncodeProgressiveJpeg(int width, int height, const BlockColour& colour, int passes);

// How EncodeLayoutJpeg writes a file: the luma's sampling factors (the
// chroma is sampled once per luma_h x luma_v luma samples), or one component
// alone; progressive or sequential; a restart marker every that many MCU rows.
struct JpegLayout {
  int components = 3;
  int luma_h = 1;
  int luma_v = 1;
  bool progressive = false;
  int restart_rows = 0;
};

// A JPEG of width x height pixels (any extent) of the colours 0xRRGGBB
// colour(x, y), at quality 90, encoded with libjpeg in that layout. Not in
// the Windows build.
std::string EncodeLayoutJpeg(int width, int height,
                             const std::function<std::uint32_t(int x, int y)>& colour,
                             const JpegLayout& layout);

// A 256 x 256 tile of one colour.
std::string FlatTile(std::uint32_t rgb);

// A 256 x 256 tile whose every 8 x 8 block has its own colour, from the
// tile's `seed` and the block's place: see PatternColour.
std::string PatternTile(int seed);
// The colour of pixel (x, y) of PatternTile(seed), 0xFFRRGGBB.
std::uint32_t PatternColour(int seed, int x, int y);

// True when each of the four channels differs by at most `tolerance`.
bool Near(std::uint32_t actual, std::uint32_t expected, int tolerance = kJpegTolerance);

}  // namespace quilt::testing
