// The synthetic source of `quilt serve`: a labelled debug tile for any tile.
//
// A tile is 256 x 256 pixels: a fill in the tile's colour, a grid of darker
// lines every 32 pixels with a dark border, and, in the band of rows 72 to
// 183, the web's z, x, y and the tile name as text. The centres of the
// grid cells of the top and bottom cell rows, pixels (16 + 32 i, 16) and
// (16 + 32 i, 240) for i = 0..7, always hold the plain tile colour.
#pragma once

#include <cstdint>
#include <string>

#include "serve/tile_request.h"

namespace quilt::serve {

struct Rgb {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
};

// The fill colour of a tile. Every channel lies in 64..223, so the darker
// grid and the black text stay readable on it:
//   red   = 64 + (47 column + 13 zoom) mod 160
//   green = 64 + (59 row + 29 zoom) mod 160
//   blue  = 64 + (31 (column + row) + 71 zoom) mod 160
// Neighbours in a row differ by 47 in red, neighbours in a column by 59 in
// green, and a tile and its children differ in every channel.
Rgb SyntheticColor(int zoom, int64_t column, int64_t row);

// The debug tile as a baseline JPEG with a JFIF header (begins FF D8 FF E0).
std::string SyntheticJpeg(const TileId& tile, const char* label);

// The debug tile as an 8-bit RGB PNG.
std::string SyntheticPng(const TileId& tile, const char* label);

// Frees the font and drawing caches that the first tile sets up for the
// process. Call once at the end, when no tile is being drawn any more.
void ReleaseDrawingCaches();

}  // namespace quilt::serve
