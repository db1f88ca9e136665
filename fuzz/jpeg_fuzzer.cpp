// Loads arbitrary bytes as a tile and draws whatever decodes, as the mosaic
// does: unscaled onto a square, and a block of it stretched over the square.
// A part of the tile, picked by the last input bytes (libjpeg ignores what
// follows the picture), must decode to the pixels of the whole decode.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mosaic/tjpeg.h"
#include "platform/blit.h"
#include "platform/jpeg.h"

namespace {

class WholeSink final : public quilt::platform::RowSink {
 public:
  bool Begin(int width, int height) override {
    width_ = static_cast<std::size_t>(width);
    pixels.assign(width_ * static_cast<std::size_t>(height), 0);
    return true;
  }
  std::uint32_t* Row(int y) override {
    return pixels.data() + width_ * static_cast<std::size_t>(y);
  }
  std::vector<std::uint32_t> pixels;

 private:
  std::size_t width_ = 0;
};

void CheckRegion(quilt::mosaic::TJpeg& jpeg, const std::uint8_t* data, std::size_t size) {
  if (size < 8) return;
  const std::uint8_t* last = data + size - 4;
  quilt::platform::PictureRegion region;
  region.top = 4 * last[0] - 8;
  region.bottom = region.top + 4 * last[1];
  region.left = 4 * last[2] - 8;
  region.right = region.left + 4 * last[3];
  WholeSink part;
  const std::optional<quilt::platform::DecodedRows> decoded = jpeg.DecodeRows(part, region);
  quilt::platform::DecodedPicture whole;
  const bool whole_decoded =
      quilt::platform::DecodeJpeg(std::as_bytes(std::span<const std::uint8_t>(data, size)), whole);
  if (decoded.has_value() != whole_decoded) __builtin_trap();
  if (!decoded) return;
  if (decoded->width != whole.width || decoded->height != whole.height) __builtin_trap();
  const int top = std::max(region.top, 0);
  const int left = std::max(region.left, 0);
  const int right = std::min(region.right, whole.width);
  for (int y = top; y < decoded->rows; ++y) {
    for (int x = left; x < right; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(whole.width) +
                             static_cast<std::size_t>(x);
      if (part.pixels[at] != whole.pixels[at]) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quilt::mosaic::TJpeg jpeg;
  if (!jpeg.LoadTileStream(std::as_bytes(std::span<const std::uint8_t>(data, size)))) return 0;
  // The first input byte picks how many rows the draw asks for, as an
  // ancestor's block would.
  const int rows = size > 0 ? 1 + data[0] : 256;
  CheckRegion(jpeg, data, size);
  if (!jpeg.TileBitmap(rows)) return 0;
  const quilt::platform::DecodedPicture* picture = &jpeg.Picture();
  if (picture->pixels.size() !=
      static_cast<std::size_t>(picture->width) * static_cast<std::size_t>(picture->height)) {
    __builtin_trap();
  }
  std::vector<std::uint32_t> square(256 * 256, 0xFFFFFFFFu);
  const quilt::platform::Surface destination{square.data(), 256, 256, 256 * 4};
  const quilt::platform::Surface tile{const_cast<std::uint32_t*>(picture->pixels.data()),
                                      picture->width, picture->height,
                                      static_cast<std::ptrdiff_t>(picture->width) * 4};
  quilt::platform::BlockCopy(destination, 0, 0, 256, 256, tile, 0, 0);
  const int side = 1 + (size > 1 ? data[1] % 128 : 0);
  quilt::platform::StretchCopy(destination, {0, 0, 256, 256}, tile,
                               {picture->width / 3, rows - side, side, side});
  return 0;
}
