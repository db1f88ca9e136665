// The host's bitmap: 32-bit pixels 0xAARRGGBB in packed rows, a brush colour
// for new area, and a PNG writer, behind the C API of quilt/host.h. No
// exception leaves these functions; a null bitmap reads as 0 x 0 and can't
// change.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "core/limits.h"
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

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

extern "C" void OnPngError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }
extern "C" void OnPngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

// The only function that spans libpng's setjmp: it holds nothing with a
// destructor. `row` holds width * 3 bytes.
bool WritePng(std::FILE* file, const quilt_bitmap* bitmap, png_byte* row) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(bitmap->width),
               static_cast<png_uint_32>(bitmap->height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int32_t y = 0; y < bitmap->height; ++y) {
    const uint32_t* in = bitmap->pixels.data() + static_cast<ptrdiff_t>(y) * bitmap->width;
    for (int32_t x = 0; x < bitmap->width; ++x) {
      row[3 * x] = static_cast<png_byte>(in[x] >> 16);
      row[3 * x + 1] = static_cast<png_byte>(in[x] >> 8);
      row[3 * x + 2] = static_cast<png_byte>(in[x]);
    }
    png_write_row(png, row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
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
  // PNG has no empty pictures.
  if (bitmap == nullptr || path == nullptr || bitmap->width == 0 || bitmap->height == 0) return -1;
  try {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "wb"));
    if (file == nullptr) return -1;
    std::vector<png_byte> row(static_cast<size_t>(bitmap->width) * 3);
    if (!WritePng(file.get(), bitmap, row.data())) return -1;
    return std::fclose(file.release()) == 0 ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
