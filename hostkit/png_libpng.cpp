// The host kit's PNG writer on libpng.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

#include "png_writer.h"

namespace quilt::hostkit {
namespace {

// Turns packed 0xAARRGGBB rows into an 8-bit RGB PNG through libpng. WritePngFile owns the file
// and the row buffer and lends both to WritePng, so a libpng error, which jumps back into WritePng
// and comes out as false, still leaves their destructors to run.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// libpng requires an error handler not to return; the jump makes the setjmp in WritePng yield 1.
extern "C" void OnPngError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }
extern "C" void OnPngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

// The only function that spans libpng's setjmp: it holds nothing with a
// destructor. `row` holds width * 3 bytes.
bool WritePng(std::FILE* file, const std::uint32_t* pixels, std::int32_t width, std::int32_t height,
              int level, png_byte* row) {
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
  if (level != kDefaultPngLevel) png_set_compression_level(png, level);
  // Rows stored as they are gain nothing from filters, which cost more than the rest.
  if (level == 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int32_t y = 0; y < height; ++y) {
    const uint32_t* in = pixels + static_cast<ptrdiff_t>(y) * width;
    for (int32_t x = 0; x < width; ++x) {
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

bool WritePngFile(const char* path, const std::uint32_t* pixels, std::int32_t width,
                  std::int32_t height, int level) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "wb"));
  if (file == nullptr) return false;
  std::vector<png_byte> row(static_cast<std::size_t>(width) * 3);
  if (!WritePng(file.get(), pixels, width, height, level, row.data())) return false;
  return std::fclose(file.release()) == 0;
}

}  // namespace quilt::hostkit
