#include "serve/coverage_alpha.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "core/limits.h"
#include "platform/blit.h"

namespace quilt::serve {
namespace {

constexpr int64_t kTile = core::kTileSizePixels;
constexpr std::uint32_t kCovered = 0xFF000000u;

int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Whether the mosaic finds a tile for each square of the zoom level: its
// own, else its nearest coarser ancestor's. Found is enough: the mosaic
// stops its fallback at a tile it finds, whether or not it decodes.
class Squares {
 public:
  Squares(const TileSource& source, TileKind kind, int zoom)
      : source_(source), kind_(kind), zoom_(zoom) {}

  bool Covered(int64_t column, int64_t row) {
    const auto key = std::make_pair(column, row);
    auto it = memo_.find(key);
    if (it == memo_.end()) it = memo_.emplace(key, Find(column, row)).first;
    return it->second;
  }

 private:
  bool Find(int64_t column, int64_t row) const {
    for (int level = zoom_; level > 0; --level, column /= 2, row /= 2) {
      std::optional<TileId> tile = TileFromIndex(column, row, level);
      if (!tile) return false;  // off the map at every level above too
      if (source_.Get(TileRequest{kind_, std::move(*tile)})) return true;
    }
    return false;
  }

  const TileSource& source_;
  const TileKind kind_;
  const int zoom_;
  std::map<std::pair<int64_t, int64_t>, bool> memo_;
};

void SetAlpha(std::uint32_t& pixel, std::uint32_t alpha) {
  pixel = (pixel & 0x00FFFFFFu) | (alpha << 24);
}

}  // namespace

bool SetCoverageAlpha(const TileSource& source, TileKind kind, const LevelWindow& window, int width,
                      int height, const std::function<std::uint32_t*(int)>& row_of) {
  if (width <= 0 || height <= 0 || window.width <= 0 || window.height <= 0) return false;
  Squares squares(source, kind, window.zoom);
  if (window.width == width && window.height == height) {
    // Equal extents copy exactly: each pixel is its square's.
    for (int y = 0; y < height; ++y) {
      std::uint32_t* row = row_of(y);
      const int64_t tile_row = FloorDiv(window.y + y, kTile);
      for (int x = 0; x < width;) {
        const int64_t column = FloorDiv(window.x + x, kTile);
        const int end = static_cast<int>(std::min<int64_t>(width, (column + 1) * kTile - window.x));
        const std::uint32_t alpha = squares.Covered(column, tile_row) ? 255 : 0;
        for (; x < end; ++x) SetAlpha(row[x], alpha);
      }
    }
    return true;
  }
  if (window.width > (1 << 20) || window.height > (1 << 20)) return false;
  // The coverage of a strip of output rows at a time, from the band of the
  // window's rows they read (about a tile row), filtered as the library's
  // window copy filters its band: one copy of the whole would give the same.
  const int band_width = static_cast<int>(window.width);
  const int64_t strip = std::max<int64_t>(1, kTile * height / window.height);
  std::vector<std::uint32_t> band_pixels, strip_pixels;
  for (int64_t first = 0; first < height; first += strip) {
    const int64_t last = std::min<int64_t>(first + strip, height);
    const int64_t read_top = first * window.height / height;
    const int64_t read_bottom =
        std::min<int64_t>((last * window.height + height - 1) / height, window.height);
    const int band_height = static_cast<int>(read_bottom - read_top);
    band_pixels.assign(static_cast<size_t>(band_width) * band_height, 0);
    for (int64_t y = 0; y < band_height; ++y) {
      std::uint32_t* row = band_pixels.data() + static_cast<size_t>(y) * band_width;
      const int64_t tile_row = FloorDiv(window.y + read_top + y, kTile);
      for (int64_t x = 0; x < band_width;) {
        const int64_t column = FloorDiv(window.x + x, kTile);
        const int64_t end = std::min<int64_t>(band_width, (column + 1) * kTile - window.x);
        if (squares.Covered(column, tile_row)) std::fill(row + x, row + end, kCovered);
        x = end;
      }
    }
    const int rows = static_cast<int>(last - first);
    strip_pixels.assign(static_cast<size_t>(width) * rows, 0);
    platform::Surface from, to;
    from.pixels = band_pixels.data();
    from.width = band_width;
    from.height = band_height;
    from.stride = static_cast<std::ptrdiff_t>(band_width) * 4;
    to.pixels = strip_pixels.data();
    to.width = width;
    to.height = rows;
    to.stride = static_cast<std::ptrdiff_t>(width) * 4;
    platform::StretchCopy(
        to, {0, static_cast<int>(-first), width, height}, from,
        {0, static_cast<int>(-read_top), band_width, static_cast<int>(window.height)});
    for (int y = 0; y < rows; ++y) {
      std::uint32_t* row = row_of(static_cast<int>(first) + y);
      const std::uint32_t* alpha = strip_pixels.data() + static_cast<size_t>(y) * width;
      for (int x = 0; x < width; ++x) SetAlpha(row[x], alpha[x] >> 24);
    }
  }
  return true;
}

}  // namespace quilt::serve
