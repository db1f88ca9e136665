#include "support/jpeg_fixture.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/jpeg.h"

#if !defined(_WIN32)
// clang-format off
#include <cstdio>
#include <jpeglib.h>  // after <cstdio>: it needs FILE
// clang-format on
#endif

namespace quilt::testing {

std::string EncodeJpeg(int width, int height, const BlockColour& colour) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                                3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t c = colour(x / 8, y / 8);
      std::uint8_t* out = &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                static_cast<std::size_t>(x)) *
                               3];
      out[0] = static_cast<std::uint8_t>(c >> 16);
      out[1] = static_cast<std::uint8_t>(c >> 8);
      out[2] = static_cast<std::uint8_t>(c);
    }
  }
  std::string jpeg;
  if (!platform::EncodeJpeg(rgb, width, height, 100, platform::Chroma::kFull, jpeg)) {
    throw std::runtime_error("a fixture picture failed to encode");
  }
  return jpeg;
}

#if !defined(_WIN32)  // libjpeg is the Linux build's; WIC writes no progressive files
namespace {

// Encodes with libjpeg: the layout's sampling and restart interval, then
// the scan script given, else the library's progressive script when the
// layout asks for one, else one sequential scan.
std::string EncodeWithLibjpeg(int width, int height,
                              const std::function<std::uint32_t(int x, int y)>& colour,
                              const JpegLayout& layout, int quality,
                              std::vector<jpeg_scan_info>* script) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);  // a fixture that fails to encode ends the test run
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (layout.components == 1) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
  cinfo.comp_info[0].h_samp_factor = layout.luma_h;
  cinfo.comp_info[0].v_samp_factor = layout.luma_v;
  for (int c = 1; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.restart_in_rows = layout.restart_rows;
  if (script != nullptr) {
    cinfo.scan_info = script->data();
    cinfo.num_scans = static_cast<int>(script->size());
  } else if (layout.progressive) {
    jpeg_simple_progression(&cinfo);
  }
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t rgb = colour(x, y);
      row[3 * x] = static_cast<unsigned char>(rgb >> 16);
      row[3 * x + 1] = static_cast<unsigned char>(rgb >> 8);
      row[3 * x + 2] = static_cast<unsigned char>(rgb);
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&cinfo, &pointer, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string bytes(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return bytes;
}

}  // namespace

std::string EncodeProgressiveJpeg(int width, int height, const BlockColour& colour, int passes) {
  const auto pixel = [&colour](int x, int y) { return colour(x / 8, y / 8); };
  JpegLayout layout;
  layout.progressive = true;
  if (passes <= 0) return EncodeWithLibjpeg(width, height, pixel, layout, 100, nullptr);
  // One scan for the DC of all components, then each AC coefficient of each
  // component alone: 1 + 3 * 63 = 190 scans for one pass. Each further pass
  // first sends one bit less (successive approximation), so every scan
  // refines the one before it, as the format allows.
  std::vector<jpeg_scan_info> script;
  const int low = passes - 1;  // the point transform of the first pass
  for (int pass = 0; pass < passes; ++pass) {
    const int al = low - pass;
    const int ah = pass == 0 ? 0 : al + 1;
    script.push_back({3, {0, 1, 2, 0}, 0, 0, ah, al});
    for (int c = 0; c < 3; ++c) {
      for (int k = 1; k < 64; ++k) script.push_back({1, {c, 0, 0, 0}, k, k, ah, al});
    }
  }
  return EncodeWithLibjpeg(width, height, pixel, layout, 100, &script);
}

std::string EncodeLayoutJpeg(int width, int height,
                             const std::function<std::uint32_t(int x, int y)>& colour,
                             const JpegLayout& layout) {
  return EncodeWithLibjpeg(width, height, colour, layout, 90, nullptr);
}
#endif

std::string FlatTile(std::uint32_t rgb) {
  return EncodeJpeg(256, 256, [rgb](int, int) { return rgb; });
}

namespace {
// Channels from the block's place and the seed, kept within 16..239 so that
// conversion rounding never clips.
std::uint32_t PatternRgb(int seed, int block_x, int block_y) {
  const std::uint32_t r = 16 + static_cast<std::uint32_t>(block_x * 7 + seed * 31) % 224;
  const std::uint32_t g = 16 + static_cast<std::uint32_t>(block_y * 7 + seed * 53) % 224;
  const std::uint32_t b =
      16 + static_cast<std::uint32_t>((block_x + block_y) * 5 + seed * 97) % 224;
  return (r << 16) | (g << 8) | b;
}
}  // namespace

std::string PatternTile(int seed) {
  return EncodeJpeg(256, 256, [seed](int bx, int by) { return PatternRgb(seed, bx, by); });
}

std::uint32_t PatternColour(int seed, int x, int y) {
  return 0xFF000000u | PatternRgb(seed, x / 8, y / 8);
}

bool Near(std::uint32_t actual, std::uint32_t expected, int tolerance) {
  for (int shift = 0; shift < 32; shift += 8) {
    const int a = static_cast<int>((actual >> shift) & 0xFF);
    const int e = static_cast<int>((expected >> shift) & 0xFF);
    if (std::abs(a - e) > tolerance) return false;
  }
  return true;
}

}  // namespace quilt::testing
