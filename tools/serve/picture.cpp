/*
 * Decodes stored tiles into 32-bit ARGB pixels and encodes such pixels as PNG or JPEG. DecodeTile
 * picks the decoder by the bytes themselves, not by a name or a declared type. EncodePng
 * compresses with libdeflate at a chosen level and leaves only the file's framing to libpng, while
 * EncodePicture hands whole pictures to the platform's encoders.
 */
#include "serve/picture.h"

#include <libdeflate.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <functional>
#include <memory>

#include "core/tile_format.h"
#include "platform/fast_png.h"
#include "platform/webp.h"

namespace quilt::serve {
namespace {

// libpng's simplified API, whose BGRA byte order is 0xAARRGGBB on a
// little-endian machine.
constexpr png_uint_32 kArgb = PNG_FORMAT_FLAG_ALPHA | PNG_FORMAT_FLAG_COLOR | PNG_FORMAT_FLAG_BGR;

bool DecodePng(std::span<const std::byte> bytes, platform::DecodedPicture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  // The header's size is checked before any pixels are allocated, so a few bytes can't claim a
  // huge picture. The bound also lets the sides fit the int fields.
  if (image.width == 0 || image.height == 0 || image.width > platform::kMaxJpegSide ||
      image.height > platform::kMaxJpegSide) {
    png_image_free(&image);
    return false;
  }
  // Set between the two reads: libpng converts whatever the file holds to this layout, so the
  // buffer is always four bytes a pixel. The stride of 0 below means rows without gaps.
  image.format = kArgb;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.pixels.assign(static_cast<size_t>(picture.width) * picture.height, 0);
  if (!png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    picture = {};
    return false;
  }
  return true;
}

// libpng's writes go to a string.
extern "C" void AppendToString(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}
// Without a flush function libpng falls back on its own, which would take the string for a FILE.
extern "C" void FlushNothing(png_structp) {}

}  // namespace

// Asks row_of for each row once, from the top down, and is done with the pointer before the next
// call, so one buffer can serve all rows. On failure out is left empty.
bool EncodePng(int width, int height, const std::function<const std::uint32_t*(int)>& row_of,
               bool alpha, int level, std::string& out) {
  out.clear();
  if (width <= 0 || height <= 0 || level < 0 || level > 12) return false;
  const int channels = alpha ? 4 : 3;
  // Each row starts with its filter byte: 256 pixels take 1025 bytes with alpha, 769 without.
  const size_t row_bytes = 1 + static_cast<size_t>(width) * channels;
  std::vector<std::uint8_t> rows(row_bytes * static_cast<size_t>(height));
  // PNG takes the row above the first as zeros, so previous must start that way.
  std::vector<std::uint8_t> previous(row_bytes - 1, 0), current(row_bytes - 1);
  for (int y = 0; y < height; ++y) {
    const std::uint32_t* in = row_of(y);
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &current[static_cast<size_t>(x) * channels];
      // From 0xAARRGGBB to PNG's byte order of red, green, blue, alpha.
      p[0] = static_cast<std::uint8_t>(in[x] >> 16);
      p[1] = static_cast<std::uint8_t>(in[x] >> 8);
      p[2] = static_cast<std::uint8_t>(in[x]);
      if (alpha) p[3] = static_cast<std::uint8_t>(in[x] >> 24);
    }
    std::uint8_t* row = &rows[row_bytes * static_cast<size_t>(y)];
    // Stored rows gain nothing from a filter.
    row[0] = level > 0 ? 2 : 0;  // Up: each byte less the one above it
    // The difference wraps modulo 256, as the filter expects: 3 less 5 is stored as 254.
    for (size_t i = 0; i < current.size(); ++i)
      row[1 + i] = static_cast<std::uint8_t>(level > 0 ? current[i] - previous[i] : current[i]);
    previous.swap(current);
  }
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
      libdeflate_alloc_compressor(level), libdeflate_free_compressor);
  if (!compressor) return false;
  // Sized for the worst case, so incompressible rows still fit.
  std::vector<std::uint8_t> idat(libdeflate_zlib_compress_bound(compressor.get(), rows.size()));
  const size_t size = libdeflate_zlib_compress(compressor.get(), rows.data(), rows.size(),
                                               idat.data(), idat.size());
  if (size == 0) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here. Objects with destructors are made before this
  // point, so a jump skips none of them.
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    out.clear();
    return false;
  }
  // The framing takes 57 bytes: 8 of signature, 25 for IHDR, and 12 each around IDAT and IEND.
  out.reserve(size + 64);
  png_set_write_fn(png, &out, AppendToString, FlushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  // The data is already a zlib stream, so it goes in as a finished chunk, past libpng's row
  // writing; the end chunk then has to be written by hand too.
  png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), idat.data(), size);
  png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Only JPEG honours reduce; PNG and WebP come out at full size, so callers must go by the
// picture's own width and height.
bool DecodeTile(std::span<const std::byte> bytes, platform::DecodedPicture& picture, int reduce) {
  switch (core::FormatOfTile(bytes)) {
    case core::TileFormat::kJpeg:
      return reduce > 1 ? platform::DecodeJpegReduced(bytes, reduce, picture)
                        : platform::DecodeJpeg(bytes, picture);
    case core::TileFormat::kPng:
      if (DecodePng(bytes, picture)) return true;
      // DecodePng leaves the picture untouched when the header fails, so old pixels are cleared
      // here.
      picture = {};
      return false;
    case core::TileFormat::kWebp:
      return platform::DecodeWebp(bytes, picture);
    default:
      picture = {};
      return false;
  }
}

bool EncodePicture(const platform::DecodedPicture& picture, MapFormat format, bool alpha,
                   std::string& out) {
  out.clear();
  if (format == MapFormat::kPng) {
    return platform::EncodePngFast(
        picture.width, picture.height,
        [&picture](int y) {
          return picture.pixels.data() + static_cast<size_t>(y) * picture.width;
        },
        alpha, out);
  }
  // Any format but PNG ends here as JPEG at quality 90, and alpha has no effect.
  return platform::EncodeJpegPixels(picture.pixels, picture.width, picture.height, 90,
                                    platform::Chroma::kHalf, out);
}

}  // namespace quilt::serve
