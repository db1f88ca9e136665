#include "serve/compose.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "core/limits.h"
#include "platform/blit.h"
#include "serve/picture.h"

namespace quilt::serve {
namespace {

constexpr int kTile = core::kTileSizePixels;

platform::Surface SurfaceOf(std::vector<std::uint32_t>& pixels, int width, int height) {
  platform::Surface surface;
  if (width <= 0 || height <= 0) return surface;
  surface.pixels = pixels.data();
  surface.width = width;
  surface.height = height;
  surface.stride = static_cast<std::ptrdiff_t>(width) * 4;
  return surface;
}

platform::Surface SurfaceOf(const platform::DecodedPicture& picture) {
  platform::Surface surface;
  surface.pixels = const_cast<std::uint32_t*>(picture.pixels.data());
  surface.width = picture.width;
  surface.height = picture.height;
  surface.stride = static_cast<std::ptrdiff_t>(picture.width) * 4;
  return surface;
}

}  // namespace

std::uint32_t Over(std::uint32_t src, std::uint32_t dst) {
  const std::uint32_t sa = src >> 24;
  if (sa == 255) return src;
  if (sa == 0) return dst;
  const std::uint32_t da = dst >> 24;
  const std::uint32_t rest = da * (255 - sa);  // destination weight, in 255ths squared
  const std::uint32_t alpha = sa * 255 + rest;
  std::uint32_t out = ((alpha + 127) / 255) << 24;
  for (int shift = 0; shift <= 16; shift += 8) {
    const std::uint32_t s = (src >> shift) & 255, d = (dst >> shift) & 255;
    out |= ((s * sa * 255 + d * rest + alpha / 2) / alpha) << shift;
  }
  return out;
}

namespace {

// The tiles of one composition, each looked up and decoded once.
class Tiles {
 public:
  Tiles(const TileSource& source, TileKind kind, int zoom, int reduce, DecodedTiles* decoded)
      : source_(source), kind_(kind), zoom_(zoom), reduce_(reduce), decoded_(decoded) {}

  // Whether the source holds tile (column, row) of `level`, and its picture
  // when it decodes (null when it doesn't): the zoom level's reduced where
  // the composition is, its ancestors' whole.
  bool Find(int level, int64_t column, int64_t row, const platform::DecodedPicture*& picture) {
    const auto key = std::make_tuple(level, column, row);
    auto it = memo_.find(key);
    if (it == memo_.end()) it = memo_.emplace(key, Load(level, column, row)).first;
    picture = it->second.picture.get();
    return it->second.found;
  }

  // Forgets the tiles that hold nothing south of row `row` of the zoom level.
  void DropAbove(int64_t row) {
    for (auto it = memo_.begin(); it != memo_.end();) {
      const auto [level, column, tile_row] = it->first;
      const int64_t last = ((tile_row + 1) << (zoom_ - level)) - 1;
      it = last < row ? memo_.erase(it) : std::next(it);
    }
  }

 private:
  struct Entry {
    bool found = false;
    DecodedTiles::Picture picture;
  };

  Entry Load(int level, int64_t column, int64_t row) const {
    Entry entry;
    auto tile = TileFromIndex(column, row, level);
    if (!tile) return entry;
    std::optional<TileBody> body = source_.Get(TileRequest{kind_, std::move(*tile)});
    if (!body) return entry;
    entry.found = true;
    const int reduce = level == zoom_ ? reduce_ : 1;
    // The tile's identity: its source, kind, place, ETag and the decode's reduction.
    std::string key;
    if (decoded_ != nullptr && !body->etag.empty()) {
      char place[96];
      std::snprintf(place, sizeof place, "%p %d %d %lld %lld %d ",
                    static_cast<const void*>(&source_), static_cast<int>(kind_), level,
                    static_cast<long long>(column), static_cast<long long>(row), reduce);
      key = place + body->etag;
      if ((entry.picture = decoded_->Find(key))) return entry;
    }
    std::vector<std::byte> bytes;
    if (body->file) {
      if (body->size > static_cast<uint64_t>(core::kMaxTileFileBytes)) return entry;
      bytes.resize(static_cast<size_t>(body->size));
      if (!body->file->ReadAt(bytes.data(), bytes.size(), static_cast<int64_t>(body->offset)))
        return entry;
    } else {
      const auto* data = reinterpret_cast<const std::byte*>(body->bytes.data());
      bytes.assign(data, data + body->bytes.size());
    }
    auto picture = std::make_shared<platform::DecodedPicture>();
    if (!DecodeTile(bytes, *picture, reduce)) return entry;
    entry.picture = std::move(picture);
    if (!key.empty()) decoded_->Keep(key, entry.picture);
    return entry;
  }

  const TileSource& source_;
  const TileKind kind_;
  const int zoom_;
  const int reduce_;
  DecodedTiles* const decoded_;
  std::map<std::tuple<int, int64_t, int64_t>, Entry> memo_;
};

// `top` over `under`, pixel by pixel; runs of opaque pixels are plain copies.
void OverRows(const std::uint32_t* top, std::uint32_t* under, size_t count) {
  constexpr size_t kRun = 256;
  for (size_t at = 0; at < count; at += kRun) {
    const size_t n = std::min(kRun, count - at);
    std::uint32_t all = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) all &= top[at + i];
    if ((all >> 24) == 255) {
      std::memcpy(under + at, top + at, n * sizeof *top);
    } else {
      for (size_t i = at; i < at + n; ++i) under[i] = Over(top[i], under[i]);
    }
  }
}

// Draws the square of tile (column, row) of the zoom level, `side` pixels a
// side, at (x, y) of the band: its own tile, else the part of its nearest
// coarser ancestor over this ground, enlarged (as the library's mosaic
// fills a missing tile). False when neither is there.
bool DrawSquare(Tiles& tiles, int zoom, int64_t column, int64_t row, int x, int y, int side,
                const platform::Surface& band) {
  int offset_x = 0, offset_y = 0;
  for (int level = zoom; level > 0; --level) {
    const platform::DecodedPicture* picture = nullptr;
    if (tiles.Find(level, column, row, picture)) {
      if (picture == nullptr) return false;
      const platform::Surface tile = SurfaceOf(*picture);
      const int steps = zoom - level;
      const int w = picture->width, h = picture->height;
      if (steps == 0 && w == side && h == side) {
        platform::BlockCopy(band, x, y, side, side, tile, 0, 0);
      } else {
        // The part over this ground, in the tile's own pixels: a tile
        // decoded smaller, or one of another size (a store of 512-pixel
        // tiles), covers the same ground as a 256-pixel one.
        const int part = steps >= 8 ? 1 : kTile >> steps;
        const auto across = [](int at, int pixels) {
          return static_cast<int>(int64_t{at} * pixels / kTile);
        };
        platform::StretchCopy(band, {x, y, side, side}, tile,
                              {across(offset_x, w), across(offset_y, h),
                               std::max(1, across(part, w)), std::max(1, across(part, h))});
      }
      return true;
    }
    // The parent's quarter that holds this ground.
    offset_x = offset_x / 2 + (column % 2 != 0 ? kTile / 2 : 0);
    offset_y = offset_y / 2 + (row % 2 != 0 ? kTile / 2 : 0);
    column /= 2;
    row /= 2;
  }
  return false;
}

}  // namespace

int ZoomOf(const MapWindow& w) {
  const double per_pixel = std::min((w.x1 - w.x0) / w.width, (w.y1 - w.y0) / w.height);
  if (!(per_pixel > 0)) return core::kMaxTileZoom;
  // Pixels of zoom level z span 2^-(z - 1) / 256 of the map.
  const double level = std::ceil(std::log2(1.0 / (kTile * per_pixel)) - 1e-9) + 1;
  return static_cast<int>(std::clamp(level, 1.0, static_cast<double>(core::kMaxTileZoom)));
}

bool ComposeLayer(const TileSource& source, TileKind kind, const MapWindow& window,
                  std::uint32_t fill, platform::DecodedPicture& picture) {
  return ComposeLayer(source, kind, window, fill, picture, ComposeOptions{});
}

bool ComposeLayer(const TileSource& source, TileKind kind, const MapWindow& window,
                  std::uint32_t fill, platform::DecodedPicture& picture,
                  const ComposeOptions& options) {
  const int zoom = options.zoom > 0 ? std::min(options.zoom, core::kMaxTileZoom) : ZoomOf(window);
  const int64_t tiles_per_side = int64_t{1} << (zoom - 1);
  // The tiles' side in the band: the largest reduction of 2, 4 or 8 that the
  // window still reduces, when asked for.
  int reduce = 1;
  if (options.reduce && window.width > 0 && window.height > 0) {
    const double world_pixels = static_cast<double>(tiles_per_side * kTile);
    const double shrink = std::min((window.x1 - window.x0) * world_pixels / window.width,
                                   (window.y1 - window.y0) * world_pixels / window.height);
    while (reduce < 8 && shrink >= 2 * reduce) reduce *= 2;
  }
  const int side = kTile / reduce;
  const int64_t map_pixels = tiles_per_side * side;
  const double world = static_cast<double>(map_pixels);
  // The zoom level's pixels under the window, and the part of them on the map.
  const int64_t left = std::llround(window.x0 * world), top = std::llround(window.y0 * world);
  const int64_t right = std::max<int64_t>(std::llround(window.x1 * world), left + 1);
  const int64_t bottom = std::max<int64_t>(std::llround(window.y1 * world), top + 1);
  const int64_t from_width = right - left, from_height = bottom - top;
  const int64_t shown_left = std::clamp<int64_t>(left, 0, map_pixels);
  const int64_t shown_right = std::clamp<int64_t>(right, 0, map_pixels);
  if (shown_right <= shown_left || from_width > (1 << 20) || from_height > (1 << 20)) return false;
  const int band_width = static_cast<int>(shown_right - shown_left);
  const int width = window.width, height = window.height;
  fill &= 0x00FFFFFF;
  // Every pixel of a window inside the map covers some of the band.
  const bool inside = left >= 0 && top >= 0 && right <= map_pixels && bottom <= map_pixels;

  // A strip of output rows at a time, each from the band of source rows its
  // rows cover: about one tile row, so the memory stays small. With decoded
  // tiles kept, where a strip decodes nothing, up to a megabyte of the
  // layer's pixels where that is more: each strip sets its filter up anew.
  // Without, taller strips hold more freshly decoded tiles at once, which
  // measured slower.
  const int64_t tile_rows = int64_t{side} * height / from_height;
  const int64_t strip = std::max<int64_t>(
      {1, tile_rows, options.decoded ? (int64_t{1} << 18) / std::max(width, 1) : int64_t{0}});
  Tiles tiles(source, kind, zoom, reduce, options.decoded);
  std::vector<std::uint32_t> band_row, layer_pixels;
  std::vector<std::vector<std::uint32_t>> own_squares;  // reused from strip to strip
  std::vector<const std::uint32_t*> squares;
  bool drawn = false;
  for (int64_t first = 0; first < height; first += strip) {
    const int64_t last = std::min<int64_t>(first + strip, height);
    // Source rows [read_top, read_bottom) of the window hold every row the
    // strip's output rows read, clipped to the map.
    const int64_t read_top = std::max<int64_t>(top + first * from_height / height, 0);
    const int64_t read_bottom =
        std::min<int64_t>(top + (last * from_height + height - 1) / height, map_pixels);
    if (read_bottom <= read_top) continue;
    const int band_height = static_cast<int>(read_bottom - read_top);
    // The band is the squares of its tile rows and columns: a tile of the
    // zoom level at its size as it is, any other drawn into a square of
    // its own (or filled where nothing is there). The filter reads it a
    // row at a time, put together from the squares.
    const int64_t first_row = read_top / side, first_column = shown_left / side;
    const int rows_of_squares = static_cast<int>((read_bottom - 1) / side - first_row + 1);
    const int columns_of_squares = static_cast<int>((shown_right - 1) / side - first_column + 1);
    tiles.DropAbove(first_row);
    squares.assign(static_cast<size_t>(rows_of_squares) * columns_of_squares, nullptr);
    size_t drawn_squares = 0;
    for (int r = 0; r < rows_of_squares; ++r)
      for (int c = 0; c < columns_of_squares; ++c) {
        const int64_t row = first_row + r, column = first_column + c;
        const std::uint32_t*& square = squares[static_cast<size_t>(r) * columns_of_squares + c];
        const platform::DecodedPicture* tile = nullptr;
        if (tiles.Find(zoom, column, row, tile) && tile != nullptr && tile->width == side &&
            tile->height == side) {
          square = tile->pixels.data();
          drawn = true;
          continue;
        }
        if (drawn_squares == own_squares.size()) own_squares.emplace_back();
        std::vector<std::uint32_t>& own = own_squares[drawn_squares++];
        own.assign(static_cast<size_t>(side) * side, fill);
        if (DrawSquare(tiles, zoom, column, row, 0, 0, side, SurfaceOf(own, side, side)))
          drawn = true;
        square = own.data();
      }
    band_row.resize(static_cast<size_t>(band_width));
    const int64_t skip =
        shown_left - first_column * side;  // the first square's columns left of the band
    platform::SourceRows band{
        band_width, band_height, [&](int y) -> const std::uint32_t* {
          const int64_t at = read_top + y;
          const int r = static_cast<int>(at / side - first_row);
          const size_t offset = static_cast<size_t>(at % side) * side;
          const std::uint32_t* const* line = &squares[static_cast<size_t>(r) * columns_of_squares];
          if (columns_of_squares == 1) return line[0] + offset + skip;
          std::uint32_t* out = band_row.data();
          int64_t x = 0;
          for (int c = 0; c < columns_of_squares; ++c) {
            const int64_t from = c == 0 ? skip : 0;
            const int64_t count = std::min<int64_t>(side - from, band_width - x);
            const std::uint32_t* in = line[c] + offset + from;
            std::memcpy(out + x, in, static_cast<size_t>(count) * sizeof *out);
            // Rows a few below, on their way from memory before they are asked for.
            for (int64_t k = 0; k < count; k += 16) __builtin_prefetch(in + 8 * side + k);
            x += count;
          }
          return out;
        }};
    // The strip's rows of the layer, scaled from the band as one copy of the
    // whole window would scale them. Where the window reaches off the map,
    // its pixels there keep the transparent fill.
    const int rows = static_cast<int>(last - first);
    const size_t layer_size = static_cast<size_t>(width) * rows;
    if (layer_pixels.size() < layer_size) layer_pixels.resize(layer_size);
    if (!inside) std::fill_n(layer_pixels.begin(), layer_size, fill);
    const platform::Surface layer = SurfaceOf(layer_pixels, width, rows);
    platform::StretchCopyRows(
        layer, {0, static_cast<int>(-first), width, height}, band,
        {static_cast<int>(left - shown_left), static_cast<int>(top - read_top),
         static_cast<int>(from_width), static_cast<int>(from_height)});
    OverRows(layer_pixels.data(), picture.pixels.data() + static_cast<size_t>(first) * width,
             layer_size);
  }
  return drawn;
}

}  // namespace quilt::serve
