/*
 * Unpacks JPEG and PNG bytes into one Image layout, so that tests can compare pixels whichever
 * format came in. Rows are packed without padding, with colour and alpha in separate vectors.
 * libjpeg reports trouble through a callback that must not return, cairo through a status on the
 * surface; either way the caller gets false. A JPEG that fails after its header may leave the
 * image partly filled.
 */
#include "tools/image_util.h"

#include <cairo.h>
#include <jpeglib.h>

#include <csetjmp>

#include "support/scratch.h"

namespace quilt::test {
namespace {

// The manager must stay first: libjpeg passes back only a pointer to it, and ErrorExit casts that
// to the whole struct.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void ErrorExit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

struct PngReader {
  const std::string* bytes;
  size_t offset;
};

// A request for more than is left fails and moves nothing, so offset never passes the size and the
// subtraction can't wrap.
cairo_status_t ReadChunk(void* closure, unsigned char* data, unsigned int length) {
  auto* reader = static_cast<PngReader*>(closure);
  if (reader->bytes->size() - reader->offset < length) return CAIRO_STATUS_READ_ERROR;
  reader->bytes->copy(reinterpret_cast<char*>(data), length, reader->offset);
  reader->offset += length;
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

bool DecodeJpeg(const std::string& bytes, Image& image) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = ErrorExit;
  // Set before jpeg_create_decompress, since any libjpeg error from there on jumps here.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  image.width = static_cast<int>(info.output_width);
  image.height = static_cast<int>(info.output_height);
  image.rgb.assign(static_cast<size_t>(image.width) * image.height * 3, 0);
  image.alpha.assign(static_cast<size_t>(image.width) * image.height, 255);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &image.rgb[static_cast<size_t>(info.output_scanline) * image.width * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

bool DecodePng(const std::string& bytes, Image& image) {
  PngReader reader{&bytes, 0};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(ReadChunk, &reader);
  const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  if (ok) {
    image.width = cairo_image_surface_get_width(surface);
    image.height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const bool has_alpha = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32;
    image.rgb.assign(static_cast<size_t>(image.width) * image.height * 3, 0);
    image.alpha.assign(static_cast<size_t>(image.width) * image.height, 255);
    for (int y = 0; y < image.height; ++y) {
      const auto* line = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
      for (int x = 0; x < image.width; ++x) {
        const size_t i = static_cast<size_t>(y) * image.width + x;
        // In cairo's RGB24 the top byte is undefined, so it mustn't be read as alpha.
        const unsigned a = has_alpha ? line[x] >> 24 : 255;
        image.alpha[i] = static_cast<uint8_t>(a);
        // Cairo premultiplies; the pixel's own colour is divided back out.
        for (int c = 0; c < 3; ++c) {
          const unsigned v = (line[x] >> (16 - 8 * c)) & 255;
          // Half of a is added to round to nearest: 64 under alpha 128 gives (16320 + 64) / 128 =
          // 128.
          image.rgb[i * 3 + c] = static_cast<uint8_t>(a == 0 ? 0 : (v * 255 + a / 2) / a);
        }
      }
    }
  }
  // Needed on failure too: cairo then returns an error surface, not null.
  cairo_surface_destroy(surface);
  return ok;
}

bool ReadPngFile(const std::string& path, Image& image) {
  return DecodePng(testing::ReadFile(path), image);
}

}  // namespace quilt::test
