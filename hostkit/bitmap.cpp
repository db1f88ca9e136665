// The host's bitmap: 32-bit pixels 0xAARRGGBB in packed rows, a brush colour
// for new area, and a PNG writer (png_writer.h), behind the C API of quilt/host.h. No
// exception leaves these functions; a null bitmap reads as 0 x 0 and can't
// change.
#include <algorithm>
#include <new>
#include <vector>

#include "core/limits.h"
#include "png_writer.h"
#include "quilt/host.h"

struct quilt_bitmap {
  std::vector<uint32_t> pixels;  // height rows of width pixels
  int32_t width = 0;
  int32_t height = 0;
  uint32_t brush = 0xFFFFFFFFu;
};

namespace {

// Gives the bitmap a new extent, keeping the pixels where old and new overlap
// and filling the rest with the brush.
int32_t Resize(quilt_bitmap* bitmap, int32_t width, int32_t height) {
  if (bitmap == nullptr) return -1;
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (width == bitmap->width && height == bitmap->height) return 0;
  const uint64_t count = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (count > static_cast<uint64_t>(quilt::core::kMaxBitmapPixels)) return -1;
  try {
    std::vector<uint32_t> pixels(static_cast<size_t>(count), bitmap->brush);
    const int32_t keep_width = std::min(width, bitmap->width);
    const int32_t keep_height = std::min(height, bitmap->height);
    for (int32_t y = 0; y < keep_height; ++y) {
      std::copy_n(bitmap->pixels.begin() + static_cast<ptrdiff_t>(y) * bitmap->width, keep_width,
                  pixels.begin() + static_cast<ptrdiff_t>(y) * width);
    }
    bitmap->pixels = std::move(pixels);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  bitmap->width = width;
  bitmap->height = height;
  return 0;
}

int32_t SavePng(const quilt_bitmap* bitmap, const char* path, int level) {
  // PNG has no empty pictures.
  if (bitmap == nullptr || path == nullptr || bitmap->width == 0 || bitmap->height == 0) return -1;
  try {
    return quilt::hostkit::WritePngFile(path, bitmap->pixels.data(), bitmap->width, bitmap->height,
                                        level)
               ? 0
               : -1;
  } catch (...) {
    return -1;
  }
}

}  // namespace

extern "C" {

QUILT_HOST_API quilt_bitmap* quilt_bitmap_create(void) {
  try {
    return new quilt_bitmap;
  } catch (...) {
    return nullptr;
  }
}

QUILT_HOST_API void quilt_bitmap_free(quilt_bitmap* bitmap) { delete bitmap; }

QUILT_HOST_API int32_t quilt_bitmap_width(const quilt_bitmap* bitmap) {
  return bitmap != nullptr ? bitmap->width : 0;
}

QUILT_HOST_API int32_t quilt_bitmap_height(const quilt_bitmap* bitmap) {
  return bitmap != nullptr ? bitmap->height : 0;
}

QUILT_HOST_API int32_t quilt_bitmap_set_width(quilt_bitmap* bitmap, int32_t width) {
  return bitmap != nullptr ? Resize(bitmap, width, bitmap->height) : -1;
}

QUILT_HOST_API int32_t quilt_bitmap_set_height(quilt_bitmap* bitmap, int32_t height) {
  return bitmap != nullptr ? Resize(bitmap, bitmap->width, height) : -1;
}

QUILT_HOST_API uint32_t quilt_bitmap_brush_color(const quilt_bitmap* bitmap) {
  return bitmap != nullptr ? bitmap->brush : 0xFFFFFFFFu;
}

QUILT_HOST_API void quilt_bitmap_set_brush_color(quilt_bitmap* bitmap, uint32_t color) {
  if (bitmap != nullptr) bitmap->brush = color;
}

QUILT_HOST_API uint32_t* quilt_bitmap_row(quilt_bitmap* bitmap, int32_t y) {
  if (bitmap == nullptr || y < 0 || y >= bitmap->height || bitmap->width == 0) return nullptr;
  return bitmap->pixels.data() + static_cast<ptrdiff_t>(y) * bitmap->width;
}

QUILT_HOST_API ptrdiff_t quilt_bitmap_stride(const quilt_bitmap* bitmap) {
  return bitmap != nullptr ? static_cast<ptrdiff_t>(bitmap->width) * 4 : 0;
}

QUILT_HOST_API int32_t quilt_bitmap_save_png(const quilt_bitmap* bitmap, const char* path) {
  return SavePng(bitmap, path, quilt::hostkit::kDefaultPngLevel);
}

QUILT_HOST_API int32_t quilt_bitmap_save_png_level(const quilt_bitmap* bitmap, const char* path,
                                                   int32_t level) {
  return level >= 0 && level <= 9 ? SavePng(bitmap, path, level) : -1;
}

}  // extern "C"
