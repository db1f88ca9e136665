/*
 * Turns tightly packed 8-bit RGB or RGBA rows into a PNG held in a std::string. The public
 * functions fix the channel count and call Encode, which checks the buffer size and empties the
 * output on failure; EncodeRaw then drives libpng. Compressed bytes come back through OnPngWrite,
 * while a libpng error jumps to the setjmp in EncodeRaw, which frees the structs and returns
 * false.
 */
#include "platform/png.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <new>

namespace quilt::platform {
namespace {

// libpng requires that an error handler never return, hence the jump.
extern "C" void OnPngError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }
extern "C" void OnPngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

// Appends to the std::string behind the write pointer; a failed allocation
// is a libpng error, never an exception through libpng's C frames.
extern "C" void OnPngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  bool appended = true;
  try {
    out->append(reinterpret_cast<const char*>(data), length);
  } catch (const std::bad_alloc&) {
    appended = false;
  }
  // Outside the handler: png_error jumps away.
  if (!appended) png_error(png, "out of memory");
}

extern "C" void OnPngFlush(png_structp /*png*/) {}

// The only function that spans libpng's setjmp: it holds nothing with a
// destructor.
bool EncodeRaw(const std::uint8_t* pixels, int width, int height, int channels, Deflate deflate,
               std::string* out) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Must precede the calls below, since they may raise an error. Neither png nor info is
  // reassigned between here and a jump, so both are still valid to destroy.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, OnPngWrite, OnPngFlush);
  // Z_RLE limits matches to distance one, which costs less time than a full search; otherwise
  // libpng's own choice stands.
  if (deflate == Deflate::kRunLength) png_set_compression_strategy(png, Z_RLE);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y)
    png_write_row(png, pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) *
                                    static_cast<std::size_t>(channels));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Either layout of rows, `channels` bytes a pixel.
bool Encode(std::span<const std::uint8_t> pixels, int width, int height, int channels,
            Deflate deflate, std::string& png) {
  png.clear();
  // Signs are tested first because a negative int would become a huge size_t. A 2 x 2 picture with
  // 4 channels needs exactly 16 bytes.
  if (width <= 0 || height <= 0 ||
      pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                           static_cast<std::size_t>(channels))
    return false;
  if (!EncodeRaw(pixels.data(), width, height, channels, deflate, &png)) {
    // An error midway leaves the bytes already appended, so they are dropped here.
    png.clear();
    return false;
  }
  return true;
}

}  // namespace

bool EncodePng(std::span<const std::uint8_t> rgb, int width, int height, std::string& png,
               Deflate deflate) {
  return Encode(rgb, width, height, 3, deflate, png);
}

bool EncodePngWithAlpha(std::span<const std::uint8_t> rgba, int width, int height, std::string& png,
                        Deflate deflate) {
  return Encode(rgba, width, height, 4, deflate, png);
}

}  // namespace quilt::platform
