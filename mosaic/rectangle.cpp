#include "mosaic/rectangle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cache/cache_dir.h"
#include "core/limits.h"
#include "core/tile_name.h"
#include "core/tile_store.h"
#include "download/fetch.h"
#include "mosaic/tjpeg.h"
#include "platform/blit.h"

namespace quilt::mosaic {
namespace {

constexpr int kTile = core::kTileSizePixels;

// An extent of tiles in pixels, saturated to the 32-bit range: a rectangle
// whose pixels don't fit is refused by the bitmap rather than wrapped round.
std::int32_t PixelExtent(std::int32_t first, std::int32_t last) {
  const std::int64_t extent = (static_cast<std::int64_t>(last) - first + 1) * kTile;
  if (extent > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (extent < std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(extent);
}

// The last tile index on the map, in floating point so that it holds for
// every zoom level (negative for zoom levels below 1: every square is off).
std::int64_t LastOnMap(std::int32_t zoom) {
  const double last_index = std::pow(2.0, zoom - 1.0) - 1.0;
  return last_index < 0 ? -1 : static_cast<std::int64_t>(std::min(last_index, 2147483647.0));
}

}  // namespace

class Composition {
 public:
  Composition(const TileSource& source, std::int32_t zoom) : source_(source), zoom_(zoom) {}

  // Where the next squares go: `destination` holds the part `shown` of the
  // rectangle's pixels.
  void Target(const platform::Surface& destination, platform::Rect shown) {
    destination_ = destination;
    shown_ = shown;
  }

  // The fallback for the square at (x, y) of tile (column, row), (x, y)
  // counted from the rectangle's top-left pixel. A square outside the shown
  // part walks the same fallback with the same look-ups and fetches, but
  // reads and draws no tile.
  void DrawSquare(std::int32_t column, std::int32_t row, int x, int y) {
    const bool shown = Shows(x, y);
    std::int32_t level = zoom_;
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    bool found = false;
    while (!found && level > 0) {
      // Above the named levels every attempt misses, and once the tile and
      // the offsets are 0 each parent step leaves them so: go straight down
      // to the deepest named level instead of walking up to 2^31 levels.
      if (level > core::kMaxTileZoom && column == 0 && row == 0 && offset_x == 0 && offset_y == 0) {
        level = core::kMaxTileZoom;
      }
      found = Attempt(column, row, level, x, y, offset_x, offset_y, shown);
      // The parent's quarter that holds this ground: halve the offsets and
      // move to the right (lower) half for an odd column (row).
      offset_x = offset_x / 2 + (column % 2 != 0 ? kTile / 2 : 0);
      offset_y = offset_y / 2 + (row % 2 != 0 ? kTile / 2 : 0);
      column /= 2;
      row /= 2;
      --level;
    }
  }

 private:
  // Whether any pixel of the square at (x, y) lies in the shown part.
  bool Shows(int x, int y) const {
    const std::int64_t left = std::int64_t{x} - shown_.x;
    const std::int64_t top = std::int64_t{y} - shown_.y;
    return left < shown_.width && left + kTile > 0 && top < shown_.height && top + kTile > 0;
  }

  // Tries tile (column, row) of `level`, drawing it onto the square when it is
  // found and `shown`; false when it is missing.
  bool Attempt(std::int32_t column, std::int32_t row, std::int32_t level, int x, int y,
               std::int32_t offset_x, std::int32_t offset_y, bool shown) {
    if (level > core::kMaxTileZoom) return false;
    const std::string name = core::BlockName(column, row, level);
    if (source_.cache != nullptr) {
      const std::optional<std::int32_t> position = source_.cache->IndexOfName(name);
      if (shown && position && source_.cache->ReadTile(*position, memory_) &&
          jpeg_.TakeTileBytes(memory_)) {
        Draw(level, x, y, offset_x, offset_y);
      }
      return position.has_value();
    }
    const download::FetchResult result = download::GetBlockImageFromHTTP(
        column, row, level, source_.root, source_.version, source_.force, source_.download,
        source_.proxy, static_cast<std::int32_t>(server_));
    ++server_;
    if (result == download::FetchResult::kMissing) return false;
    if (shown &&
        jpeg_.LoadTileFile(core::TilePath(source_.root, level, name, core::kSatelliteExtension))) {
      Draw(level, x, y, offset_x, offset_y);
    }
    return true;
  }

  // Draws the loaded tile of `level` onto the square at (x, y): unscaled at
  // the square's own level, else its side x side block at the offsets
  // stretched over the whole square. Any failure leaves the square as it was.
  void Draw(std::int32_t level, int x, int y, std::int32_t offset_x, std::int32_t offset_y) {
    try {
      const std::int32_t steps = zoom_ - level;
      int side = kTile;
      if (steps > 0) {
        const double quotient = kTile / std::pow(2.0, steps);
        side = quotient < 1.0 ? 1 : static_cast<int>(quotient);
      }
      // Where the square lands in the destination.
      x -= shown_.x;
      y -= shown_.y;
      // The decoder stops below the last row the copy reads: the last shown
      // row of the square, or of the block stretched over it.
      const int shown_rows =
          static_cast<int>(std::clamp<std::int64_t>(std::int64_t{shown_.height} - y, 0, kTile));
      if (steps == 0) {
        DrawUnscaled(x, y, shown_rows);
        return;
      }
      if (!jpeg_.TileBitmap(offset_y + side)) return;
      const platform::DecodedPicture* picture = &jpeg_.Picture();
      platform::Surface tile;
      tile.pixels = const_cast<std::uint32_t*>(picture->pixels.data());
      tile.width = picture->width;
      tile.height = picture->height;
      tile.stride = static_cast<std::ptrdiff_t>(picture->width) * 4;
      platform::StretchCopy(destination_, {x, y, kTile, kTile}, tile,
                            {offset_x, offset_y, side, side});
    } catch (...) {
    }
  }

  // The tile's own square at (x, y) of the destination: its top 256 x 256
  // pixels copied as they are, decoded row by row straight into the
  // destination where a whole tile row fits there, else through one row of
  // scratch. The decoder is asked for the square's part inside the
  // destination only, down to the last of `rows` rows.
  class UnscaledSink final : public platform::RowSink {
   public:
    UnscaledSink(const platform::Surface& destination, int x, int y,
                 std::vector<std::uint32_t>& scratch)
        : destination_(destination), x_(x), y_(y), scratch_(scratch) {}

    bool Begin(int width, int /*height*/) override {
      width_ = width;
      // The copy takes at most the square's 256 columns, clipped to the destination.
      first_ = std::max(0, -x_);
      last_ = static_cast<int>(
          std::min<std::int64_t>(std::min(width, kTile), std::int64_t{destination_.width} - x_));
      direct_ = x_ >= 0 && width <= kTile && std::int64_t{x_} + width <= destination_.width;
      try {
        if (scratch_.size() < static_cast<std::size_t>(width))
          scratch_.resize(static_cast<std::size_t>(width));
      } catch (const std::bad_alloc&) {
        return false;
      }
      return true;
    }

    std::uint32_t* Row(int y) override {
      if (direct_ && Shown(y)) return destination_.Row(y_ + y) + x_;
      return scratch_.data();
    }

    void Done(int y) override {
      if (direct_ || !Shown(y) || first_ >= last_) return;
      std::memcpy(destination_.Row(y_ + y) + x_ + first_, scratch_.data() + first_,
                  static_cast<std::size_t>(last_ - first_) * sizeof(std::uint32_t));
    }

    // Rows the decoder could not make are drawn as 0, as a whole picture holds them.
    void ZeroRows(int from, int to) {
      const int left = direct_ ? 0 : first_;
      const int right = direct_ ? width_ : last_;
      for (int y = from; y < to; ++y) {
        if (Shown(y) && left < right)
          std::memset(destination_.Row(y_ + y) + x_ + left, 0,
                      static_cast<std::size_t>(right - left) * sizeof(std::uint32_t));
      }
    }

   private:
    bool Shown(int y) const { return y < kTile && y_ + y >= 0 && y_ + y < destination_.height; }

    const platform::Surface& destination_;
    const int x_;
    const int y_;
    std::vector<std::uint32_t>& scratch_;
    int width_ = 0;
    int first_ = 0;
    int last_ = 0;
    bool direct_ = false;
  };

  void DrawUnscaled(int x, int y, int rows) {
    if (destination_.pixels == nullptr) return;
    UnscaledSink sink(destination_, x, y, scratch_);
    const platform::PictureRegion inside{
        std::max(0, -y), rows, std::max(0, -x),
        static_cast<int>(std::clamp<std::int64_t>(std::int64_t{destination_.width} - x, 0, kTile))};
    const std::optional<platform::DecodedRows> decoded = jpeg_.DecodeRows(sink, inside);
    if (decoded) sink.ZeroRows(decoded->rows, std::min(rows, decoded->height));
  }

  const TileSource& source_;
  const std::int32_t zoom_;
  platform::Surface destination_;
  platform::Rect shown_;
  TJpeg jpeg_;
  std::vector<std::byte> memory_;       // the bytes of a cached tile
  std::vector<std::uint32_t> scratch_;  // one decoded row
  // Counts every fetch call of the composition; its two low bits pick the server.
  std::uint32_t server_ = 0;
};

platform::Surface SurfaceOf(quilt_bitmap* bitmap) {
  platform::Surface surface;
  surface.pixels = quilt_bitmap_row(bitmap, 0);
  if (surface.pixels != nullptr) {
    surface.width = quilt_bitmap_width(bitmap);
    surface.height = quilt_bitmap_height(bitmap);
    surface.stride = quilt_bitmap_stride(bitmap);
  }
  return surface;
}

RectangleComposition::RectangleComposition(std::int32_t first_column, std::int32_t first_row,
                                           std::int32_t last_column, std::int32_t last_row,
                                           std::int32_t zoom, const TileSource& source)
    : first_column_(first_column),
      first_row_(first_row),
      composition_(std::make_unique<Composition>(source, zoom)) {
  // Squares off the map are skipped by running over the part on the map only.
  const std::int64_t on_map_last = LastOnMap(zoom);
  row_end_ = std::min<std::int64_t>(last_row, on_map_last);
  column_end_ = std::min<std::int64_t>(last_column, on_map_last);
}

RectangleComposition::~RectangleComposition() = default;

std::int64_t RectangleComposition::FirstRowOnMap() const {
  return std::max(first_row_, std::int32_t{0});
}

void RectangleComposition::ComposeRow(std::int64_t row, const platform::Surface& destination,
                                      platform::Rect shown) {
  if (row < FirstRowOnMap() || row > row_end_) return;
  composition_->Target(destination, shown);
  for (std::int64_t column = std::max(first_column_, std::int32_t{0}); column <= column_end_;
       ++column) {
    composition_->DrawSquare(static_cast<std::int32_t>(column), static_cast<std::int32_t>(row),
                             static_cast<int>((column - first_column_) * kTile),
                             static_cast<int>((row - first_row_) * kTile));
  }
}

void ComposeRectangle(std::int32_t first_column, std::int32_t first_row, std::int32_t last_column,
                      std::int32_t last_row, std::int32_t zoom, const TileSource& source,
                      const platform::Surface& destination, platform::Rect shown) {
  RectangleComposition composition(first_column, first_row, last_column, last_row, zoom, source);
  for (std::int64_t row = composition.FirstRowOnMap(); row <= composition.LastRowOnMap(); ++row) {
    composition.ComposeRow(row, destination, shown);
  }
}

void CreateRectangleBitmap(std::int32_t first_column, std::int32_t first_row,
                           std::int32_t last_column, std::int32_t last_row, std::int32_t zoom,
                           const TileSource& source, quilt_bitmap* bitmap) {
  const std::int32_t width = PixelExtent(first_column, last_column);
  const std::int32_t height = PixelExtent(first_row, last_row);
  if (quilt_bitmap_set_width(bitmap, width) != 0 || quilt_bitmap_set_height(bitmap, height) != 0) {
    return;
  }
  ComposeRectangle(first_column, first_row, last_column, last_row, zoom, source, SurfaceOf(bitmap),
                   {0, 0, std::max(width, 0), std::max(height, 0)});
}

}  // namespace quilt::mosaic
