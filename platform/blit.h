// Copies between pixel surfaces, standing in for a drawing surface's block
// copy and stretched copy. Both are clipped to the two surfaces: pixels that
// would land outside the destination are not drawn, and source pixels outside
// the source are not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace quilt::platform {

// width x height pixels 0xAARRGGBB; row y starts `stride` bytes after row
// y - 1. An empty surface (no pixels) has width or height 0.
struct Surface {
  std::uint32_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;

  std::uint32_t* Row(int y) const {
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(pixels) + stride * y);
  }
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Copies the width x height block at (source_x, source_y) of `source` to
// (x, y) of `destination`, pixel for pixel. Nothing happens for a
// non-positive width or height.
void BlockCopy(const Surface& destination, int x, int y, int width, int height,
               const Surface& source, int source_x, int source_y);

// Copies the rectangle `from` of `source` onto the rectangle `to` of
// `destination`, scaled to its extent; a rectangle with a non-positive width
// or height draws nothing (no mirroring).
//
// The filter is an area filter along each axis: destination pixel i covers
// the part [i * sw / dw, (i + 1) * sw / dw) of the source rectangle, and gets
// the average of the source pixels under it, each weighted by the length it
// covers (all four channels, rounded to nearest). So:
//   - equal extents copy exactly;
//   - an enlargement by a whole factor k repeats each source pixel over a
//     k x k block, exactly (pixel repetition); at a fractional factor the
//     pixels on the seams between two source pixels blend the two;
//   - a reduction averages every source pixel each destination pixel
//     covers, dropping none (box filter).
// Source pixels outside `source` have no weight; a destination pixel that
// covers no source pixel inside `source` is left as it was.
void StretchCopy(const Surface& destination, Rect to, const Surface& source, Rect from);

// A width x height source handed out a row at a time, for a picture kept in
// pieces: row(y), 0 <= y < height, points at its `width` pixels and stays
// valid until the next call.
struct SourceRows {
  int width = 0;
  int height = 0;
  std::function<const std::uint32_t*(int)> row;
};

// StretchCopy from such a source, with the same pixels as from a surface
// holding it whole.
void StretchCopyRows(const Surface& destination, Rect to, const SourceRows& source, Rect from);

}  // namespace quilt::platform
