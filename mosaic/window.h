// The window at a ground resolution: the map window whose top-left corner is
// a geographic point, composed at one zoom level and scaled to the output.
#pragma once

#include <cstdint>

#include "mosaic/rectangle.h"
#include "quilt/host.h"

namespace quilt::mosaic {

// Draws the window of width x height output pixels at `resolution`
// centimetres per pixel into `bitmap` at (0, 0), without resizing it. The
// tile rectangle under the window is walked row by row, every tile of it
// looked up or fetched in order, but only the tiles the window shows are
// decoded, a band of tile rows at a time, and each band is copied out to the
// output rows it completes with platform::StretchCopy (exact at ratio 1,
// area average when reducing, pixel repetition when enlarging): the pixels
// of a whole tile rectangle copied out, with memory for a band only. When a
// bitmap of the window's source extent would be refused, or the band can't
// be had, nothing is fetched or drawn.
//
// Nothing is drawn and nothing is fetched when `bitmap` is null, when the width, the height, the
// resolution or the native resolution of the point at `zoom` is 0 or below
// (the native resolution is 0 at deep zoom levels and near the poles, and
// below 0 beyond them), or when the tile rectangle would not fit the 32-bit
// pixel range.
void CreateRectangleBitmapDiscret(float latitude, float longitude, std::int32_t width,
                                  std::int32_t height, std::int32_t resolution, std::int32_t zoom,
                                  const TileSource& source, quilt_bitmap* bitmap);

}  // namespace quilt::mosaic
