// The tile mosaic: a rectangle of tiles of one zoom level drawn into the
// host's bitmap, each square from its own tile or, when that is missing,
// from the enlarged part of its nearest coarser ancestor.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/blit.h"
#include "quilt/host.h"

namespace quilt::cache {
class TCasheDir;
}

namespace quilt::mosaic {

// Tile names of levels above core::kMaxTileZoom are not composed; an attempt
// at such a level counts as a missing tile, with no look-up and no fetch.
// Where the tiles come from: the open cache when `cache` isn't null, else the
// tile store below `root` through the one-shot fetch with the other fields.
struct TileSource {
  cache::TCasheDir* cache = nullptr;
  const char* root = "";
  std::int32_t version = 0;
  bool force = false;
  bool download = false;
  const char* proxy = "";
};

// The drawing surface of a host bitmap; empty when it has no pixels.
platform::Surface SurfaceOf(quilt_bitmap* bitmap);

class Composition;

// A rectangle of tiles composed one tile row at a time, each square as
// CreateRectangleBitmap draws it, with the same look-ups and fetches in the
// same order when the rows on the map are given in order, each once.
class RectangleComposition {
 public:
  RectangleComposition(std::int32_t first_column, std::int32_t first_row, std::int32_t last_column,
                       std::int32_t last_row, std::int32_t zoom, const TileSource& source);
  ~RectangleComposition();
  RectangleComposition(const RectangleComposition&) = delete;
  RectangleComposition& operator=(const RectangleComposition&) = delete;

  // The rows of the rectangle on the map (none when the first is past the last).
  std::int64_t FirstRowOnMap() const;
  std::int64_t LastRowOnMap() const { return row_end_; }

  // Composes the squares of tile row `row` into `destination`, which holds
  // only the part `shown` of the rectangle's pixels (`shown` counted from the
  // rectangle's top-left pixel; destination pixel (0, 0) is its corner). A
  // square that no shown pixel comes from is neither read nor decoded nor
  // drawn; the others are drawn clipped to the destination. A row off the
  // map is skipped.
  void ComposeRow(std::int64_t row, const platform::Surface& destination, platform::Rect shown);

 private:
  const std::int32_t first_column_;
  const std::int32_t first_row_;
  std::int64_t row_end_ = -1;
  std::int64_t column_end_ = -1;
  std::unique_ptr<Composition> composition_;
};

// Composes the squares of the rectangle as CreateRectangleBitmap does, with
// the same look-ups and fetches in the same order, into `destination`, which
// holds only the part `shown` of the rectangle's pixels (`shown` counted from
// the rectangle's top-left pixel; destination pixel (0, 0) is its corner).
// A square that no shown pixel comes from is neither read nor decoded nor
// drawn; the others are drawn clipped to the destination.
void ComposeRectangle(std::int32_t first_column, std::int32_t first_row, std::int32_t last_column,
                      std::int32_t last_row, std::int32_t zoom, const TileSource& source,
                      const platform::Surface& destination, platform::Rect shown);

// Sizes `bitmap` to 256 pixels per tile of the rectangle (setting the width,
// then the height; a negative extent goes to the setter as it is), then
// draws the squares row by row, left to right. Squares off the map at zoom
// level `zoom` are skipped with no look-up and no fetch. When the bitmap
// refuses an extent nothing is drawn and nothing is fetched.
void CreateRectangleBitmap(std::int32_t first_column, std::int32_t first_row,
                           std::int32_t last_column, std::int32_t last_row, std::int32_t zoom,
                           const TileSource& source, quilt_bitmap* bitmap);

}  // namespace quilt::mosaic
