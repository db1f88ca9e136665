// The alpha of a picture the library's mosaic composed from a source: opaque
// over the ground that a tile of the zoom level or one of its coarser
// ancestors covers (the squares the mosaic draws from the source, or leaves
// as they were when such a tile doesn't decode), transparent where neither
// is there and off the map.
#pragma once

#include <cstdint>
#include <functional>

#include "serve/tile_source.h"

namespace quilt::serve {

// The part of a zoom level's map that a picture shows: pixels [x, x + width)
// x [y, y + height) of the level's 256-pixel tiles from the map's north-west
// corner (parts off the map allowed), scaled to the picture by
// platform::StretchCopy as the library scales its windows.
struct LevelWindow {
  int zoom = 1;
  int64_t x = 0, y = 0;
  int64_t width = core::kTileSizePixels, height = core::kTileSizePixels;
};

// Replaces the alpha of the picture's pixels (width x height, 0xAARRGGBB, row
// y at row_of(y)) by the coverage of `window`, scaled with the same area
// filter as its colours: 255 inside covered squares, 0 inside the others,
// and on a seam between the two the covered share of the pixel's ground.
// The colours are left as they are. False when the window is empty or too
// large for a band of its rows.
bool SetCoverageAlpha(const TileSource& source, TileKind kind, const LevelWindow& window, int width,
                      int height, const std::function<std::uint32_t*(int)>& row_of);

}  // namespace quilt::serve
