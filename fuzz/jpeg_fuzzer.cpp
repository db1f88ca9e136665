// Loads arbitrary bytes as a tile and draws whatever decodes, as the mosaic
// does: unscaled onto a square, and a block of it stretched over the square.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mosaic/tjpeg.h"
#include "platform/blit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quilt::mosaic::TJpeg jpeg;
  if (!jpeg.LoadTileStream(std::as_bytes(std::span<const std::uint8_t>(data, size)))) return 0;
  // The first input byte picks how many rows the draw asks for, as an
  // ancestor's block would.
  const int rows = size > 0 ? 1 + data[0] : 256;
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
