#include "platform/jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// clang-format off
#include <jpeglib.h>  // after <cstdio>: it needs FILE
// clang-format on

namespace quilt::platform {
namespace {

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back into DecodeRaw.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

struct Job {
  const unsigned char* data;
  unsigned long size;
  PictureRegion region;
  RowSink* sink;
  int reduce;   // 1, or the scale_denom of a reduced decode
  int width;    // out
  int height;   // out
  int decoded;  // out: rows written
};

extern "C" void OnFatalError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

extern "C" void OnMessage(j_common_ptr /*cinfo*/, int /*level*/) {}
extern "C" void OnOutputMessage(j_common_ptr /*cinfo*/) {}

// The scans a picture of this size may have.
int ScanLimit(JDIMENSION width, JDIMENSION height) {
  const std::int64_t pixels = std::max<std::int64_t>(std::int64_t{width} * height, 1);
  return static_cast<int>(std::min<std::int64_t>(kMaxJpegScans, kMaxJpegScanPixels / pixels));
}

extern "C" void OnProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  const auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (decompress->input_scan_number >
      ScanLimit(decompress->image_width, decompress->image_height)) {
    OnFatalError(cinfo);
  }
}

// Whether libjpeg decodes a part of a picture of this layout exactly as the
// same part of the whole: one component, or three whose chroma is sampled
// once per luma sample or per 2 x 2, 2 x 1 or 1 x 2 of them. Other layouts,
// rare in tiles, are decoded whole.
bool PartsDecodeExactly(const jpeg_decompress_struct& cinfo) {
  if (cinfo.num_components == 1) return true;
  if (cinfo.num_components != 3) return false;
  const jpeg_component_info* c = cinfo.comp_info;
  return c[0].h_samp_factor <= 2 && c[0].v_samp_factor <= 2 && c[1].h_samp_factor == 1 &&
         c[1].v_samp_factor == 1 && c[2].h_samp_factor == 1 && c[2].v_samp_factor == 1;
}

// libjpeg's error manager made to jump back on a fatal error and to say nothing.
jpeg_error_mgr* Quiet(ErrorManager* errors) {
  jpeg_std_error(&errors->base);
  errors->base.error_exit = OnFatalError;
  errors->base.emit_message = OnMessage;
  errors->base.output_message = OnOutputMessage;
  return &errors->base;
}

// The only function that spans setjmp: it holds no object with a destructor,
// and every libjpeg call that may jump back happens inside it. `cinfo`,
// `errors` and `progress` are zeroed by the caller.
bool DecodeRaw(jpeg_decompress_struct* cinfo, ErrorManager* errors, jpeg_progress_mgr* progress,
               Job* job) {
  cinfo->err = Quiet(errors);
  if (setjmp(errors->jump) != 0) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  jpeg_create_decompress(cinfo);
  progress->progress_monitor = OnProgress;
  cinfo->progress = progress;
  jpeg_mem_src(cinfo, job->data, job->size);
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK ||
      cinfo->image_width > static_cast<JDIMENSION>(kMaxJpegSide) ||
      cinfo->image_height > static_cast<JDIMENSION>(kMaxJpegSide)) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  cinfo->out_color_space = JCS_EXT_BGRA;  // 0xAARRGGBB in a little-endian uint32_t
  if (job->reduce > 1) {
    cinfo->scale_num = 1;
    cinfo->scale_denom = static_cast<unsigned>(job->reduce);
  }
  jpeg_start_decompress(cinfo);
  const int width = static_cast<int>(cinfo->output_width);
  const int height = static_cast<int>(cinfo->output_height);
  // Every fallible step is behind: a multi-scan file was read whole by
  // jpeg_start_decompress, and a single scan only warns from here on. So the
  // sink sees its first row only once the decode can no longer fail.
  if (cinfo->output_components != 4 || !job->sink->Begin(width, height)) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  const int bottom = std::clamp(job->region.bottom, 0, height);
  const int top = std::clamp(job->region.top, 0, bottom);
  const int left = std::clamp(job->region.left, 0, width);
  const int right = std::clamp(job->region.right, left, width);
  int first_column = 0;  // of the pixels decoded
  if (PartsDecodeExactly(*cinfo)) {
    // The chroma upsampling at the edges of a crop has no neighbour to look
    // at, so the crop reaches one block column of the widest sampling past
    // the kept pixels either side; libjpeg then widens it to whole columns.
    // A progressive file missing coefficients (one cut short) is smoothed
    // across blocks, and a crop's first two block columns of each component
    // lack their left neighbours there: three columns then.
    const int margin = cinfo->max_h_samp_factor * DCTSIZE * (cinfo->progressive_mode ? 3 : 1);
    if (right > left && right - left + 2 * margin < width) {
      auto x = static_cast<JDIMENSION>(std::max(left - margin, 0));
      auto w = static_cast<JDIMENSION>(std::min(right + margin, width)) - x;
      jpeg_crop_scanline(cinfo, &x, &w);
      first_column = static_cast<int>(x);
    }
    // Skipped rows are entropy-decoded only (libjpeg reads the rows the
    // upsampling of the first kept row needs).
    if (top > 0) jpeg_skip_scanlines(cinfo, static_cast<JDIMENSION>(top));
  } else if (top > 0) {
    // Rows above the region are decoded into a row of libjpeg's, freed with it.
    JSAMPARRAY scratch = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo),
                                                     JPOOL_IMAGE, cinfo->output_width * 4, 1);
    while (cinfo->output_scanline < static_cast<JDIMENSION>(top)) {
      if (jpeg_read_scanlines(cinfo, scratch, 1) == 0) break;
    }
  }
  while (cinfo->output_scanline >= static_cast<JDIMENSION>(top) &&
         cinfo->output_scanline < static_cast<JDIMENSION>(bottom)) {
    const int y = static_cast<int>(cinfo->output_scanline);
    JSAMPROW row = reinterpret_cast<JSAMPROW>(job->sink->Row(y) + first_column);
    // The memory source never suspends: a file that ends early gives a
    // warning and gray rows. Zero rows would mean no progress; stop then.
    if (jpeg_read_scanlines(cinfo, &row, 1) == 0) break;
    job->sink->Done(y);
  }
  job->decoded = std::max(static_cast<int>(cinfo->output_scanline), top);
  // Stopping early (fewer rows, or trailing data) needs no jpeg_finish_decompress.
  jpeg_destroy_decompress(cinfo);
  job->width = width;
  job->height = height;
  return true;
}

// Rows into a DecodedPicture.
class PictureSink final : public RowSink {
 public:
  explicit PictureSink(DecodedPicture& picture) : picture_(picture) {}

  bool Begin(int width, int height) override {
    try {
      // Every row is written by the decoder or zeroed after it.
      picture_.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    } catch (const std::bad_alloc&) {
      return false;
    }
    width_ = static_cast<std::size_t>(width);
    return true;
  }
  std::uint32_t* Row(int y) override {
    return picture_.pixels.data() + width_ * static_cast<std::size_t>(y);
  }

 private:
  DecodedPicture& picture_;
  std::size_t width_ = 0;
};

// The only function of the encoder that spans setjmp, under the same rules
// as DecodeRaw. `cinfo` and `errors` are zeroed by the caller; `*out` is
// malloc'd by libjpeg and freed by the caller, also after a failure.
bool EncodeRaw(jpeg_compress_struct* cinfo, ErrorManager* errors, const std::uint8_t* rgb,
               int components, int width, int height, int quality, bool full_chroma,
               unsigned char** out, unsigned long* size) {
  cinfo->err = Quiet(errors);
  if (setjmp(errors->jump) != 0) {
    jpeg_destroy_compress(cinfo);
    return false;
  }
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, out, size);
  cinfo->image_width = static_cast<JDIMENSION>(width);
  cinfo->image_height = static_cast<JDIMENSION>(height);
  cinfo->input_components = components;
  // Four bytes a pixel are 0xAARRGGBB in a little-endian uint32_t.
  cinfo->in_color_space = components == 4 ? JCS_EXT_BGRX : JCS_RGB;
  jpeg_set_defaults(cinfo);  // writes the JFIF APP0 segment
  jpeg_set_quality(cinfo, quality, TRUE);
  if (full_chroma) {
    for (int c = 0; c < 3; ++c) {
      cinfo->comp_info[c].h_samp_factor = 1;
      cinfo->comp_info[c].v_samp_factor = 1;
    }
  }
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(cinfo->next_scanline) *
                                                  static_cast<std::size_t>(width) * components);
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  return true;
}

}  // namespace

namespace {

bool Encode(const std::uint8_t* samples, int components, int width, int height, int quality,
            Chroma chroma, std::string& jpeg) {
  jpeg_compress_struct cinfo;
  ErrorManager errors;
  std::memset(&cinfo, 0, sizeof cinfo);
  std::memset(&errors, 0, sizeof errors);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool ok = EncodeRaw(&cinfo, &errors, samples, components, width, height, quality,
                            chroma == Chroma::kFull, &buffer, &size);
  if (ok) {
    try {
      jpeg.assign(reinterpret_cast<const char*>(buffer), size);
    } catch (const std::bad_alloc&) {
      std::free(buffer);
      return false;
    }
  }
  std::free(buffer);
  return ok;
}

}  // namespace

bool EncodeJpeg(std::span<const std::uint8_t> rgb, int width, int height, int quality,
                Chroma chroma, std::string& jpeg) {
  jpeg.clear();
  if (width <= 0 || height <= 0 ||
      rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
    return false;
  }
  return Encode(rgb.data(), 3, width, height, quality, chroma, jpeg);
}

bool EncodeJpegPixels(std::span<const std::uint32_t> pixels, int width, int height, int quality,
                      Chroma chroma, std::string& jpeg) {
  jpeg.clear();
  if (width <= 0 || height <= 0 ||
      pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return false;
  }
  return Encode(reinterpret_cast<const std::uint8_t*>(pixels.data()), 4, width, height, quality,
                chroma, jpeg);
}

namespace {

std::optional<DecodedRows> Decode(std::span<const std::byte> bytes, RowSink& sink,
                                  PictureRegion region, int reduce) {
  // jpeg_mem_src refuses an empty buffer with a fatal error; say no at once.
  if (bytes.empty()) return std::nullopt;
  jpeg_decompress_struct cinfo;
  ErrorManager errors;
  jpeg_progress_mgr progress;
  std::memset(&cinfo, 0, sizeof cinfo);
  std::memset(&errors, 0, sizeof errors);
  std::memset(&progress, 0, sizeof progress);
  Job job{reinterpret_cast<const unsigned char*>(bytes.data()),
          static_cast<unsigned long>(bytes.size()),
          region,
          &sink,
          reduce,
          0,
          0,
          0};
  if (!DecodeRaw(&cinfo, &errors, &progress, &job)) return std::nullopt;
  return DecodedRows{job.width, job.height, job.decoded};
}

bool DecodeWhole(std::span<const std::byte> bytes, DecodedPicture& picture, int rows, int reduce) {
  picture.width = 0;
  picture.height = 0;
  PictureSink sink(picture);
  const std::optional<DecodedRows> decoded = Decode(bytes, sink, {0, rows}, reduce);
  if (!decoded) {
    picture.pixels.clear();
    return false;
  }
  const auto width = static_cast<std::size_t>(decoded->width);
  // Rows not decoded are 0.
  std::memset(
      picture.pixels.data() + width * static_cast<std::size_t>(decoded->rows), 0,
      width * static_cast<std::size_t>(decoded->height - decoded->rows) * sizeof(std::uint32_t));
  picture.width = decoded->width;
  picture.height = decoded->height;
  return true;
}

}  // namespace

bool DecodeJpeg(std::span<const std::byte> bytes, DecodedPicture& picture, int rows) {
  return DecodeWhole(bytes, picture, rows, 1);
}

bool DecodeJpegReduced(std::span<const std::byte> bytes, int reduce, DecodedPicture& picture) {
  const bool scales = reduce == 2 || reduce == 4 || reduce == 8;
  return DecodeWhole(bytes, picture, kMaxJpegSide, scales ? reduce : 1);
}

std::optional<DecodedRows> DecodeJpegRows(std::span<const std::byte> bytes, RowSink& sink,
                                          PictureRegion region) {
  return Decode(bytes, sink, region, 1);
}

}  // namespace quilt::platform
