// Map windows composed from a tile source, as the library's window
// (_CreateRectangleBitmapDiscret) composes them from a store or cache: the
// tiles of one zoom level, a missing tile filled with the enlarged part of
// its nearest coarser ancestor, and the whole scaled to the output with
// platform's area filter (platform::StretchCopy). A tile of another size
// than 256 pixels (a store of 512-pixel tiles) is scaled to its square.
#pragma once

#include <cstdint>

#include "platform/jpeg.h"
#include "serve/decoded_tiles.h"
#include "serve/tile_source.h"

namespace quilt::serve {

// A pixel over another, by the top one's alpha (neither premultiplied).
std::uint32_t Over(std::uint32_t top, std::uint32_t under);

// A rectangle of the map, [x0, x1) x [y0, y1) in fractions of its width
// and height from the north-west corner, drawn at width x height pixels.
struct MapWindow {
  double x0 = 0, y0 = 0, x1 = 1, y1 = 1;
  int width = 256, height = 256;
};

// The zoom level composed: the coarsest whose pixels are at least as fine
// as the window's finer axis, within 1..core::kMaxTileZoom.
int ZoomOf(const MapWindow& window);

// Draws the tiles of a kind over `picture` (window.width x window.height,
// 0xAARRGGBB), blending by their alpha. The zoom level's pixels under the
// window are those between its edges rounded to whole pixels, so a window
// on the pixel grid of its zoom level comes out exactly as the library's
// window of the same corner, size and resolution. Parts off the map, and
// tiles neither the source nor any ancestor holds, leave the picture as it
// was; `fill` is the colour (its alpha ignored) the filter averages in there
// at their edges. False when no tile was drawn.
bool ComposeLayer(const TileSource& source, TileKind kind, const MapWindow& window,
                  std::uint32_t fill, platform::DecodedPicture& picture);

struct ComposeOptions {
  // The zoom level composed; 0 is ZoomOf(window).
  int zoom = 0;
  // Where the window makes the zoom level's tiles at least 2, 4 or 8 times
  // smaller a side, decode them that much smaller (libjpeg's scaled inverse
  // DCT) and filter from those: a preview's pixels, within a few levels of
  // the exact ones, for a quarter to a sixty-fourth of the decoding. The
  // window's edges then fall on the reduced pixels' grid, within half of
  // one of them of where they are.
  bool reduce = false;
  // Where decoded tiles are kept between compositions, under the source's
  // address and the tile's place and ETag (so a changed tile is decoded
  // anew); null keeps none. A source whose tiles have no ETag is never kept.
  DecodedTiles* decoded = &SharedDecodedTiles();
};

// ComposeLayer with its options; the one above takes the defaults.
bool ComposeLayer(const TileSource& source, TileKind kind, const MapWindow& window,
                  std::uint32_t fill, platform::DecodedPicture& picture,
                  const ComposeOptions& options);

}  // namespace quilt::serve
