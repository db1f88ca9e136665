/*
 * Converts between pixel arrays and WebP bytes through libwebp. Both EncodeWebp overloads check
 * the extent, then give the shared Encode their pixels and an import function that knows their
 * layout; Encode configures libwebp, imports, compresses and copies the result out. DecodeWebp
 * reads the header first, so it can refuse a picture before allocating its pixels.
 */
#include "platform/webp.h"

#include <webp/decode.h>
#include <webp/encode.h>

#include <cstring>
#include <memory>

namespace quilt::platform {
namespace {

// The encoder's picture, freed with it.
class Picture {
 public:
  Picture() { ok_ = WebPPictureInit(&picture_) != 0; }
  ~Picture() { WebPPictureFree(&picture_); }
  // A copy would free the same libwebp memory twice.
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  bool ok() const { return ok_; }
  WebPPicture* get() { return &picture_; }

 private:
  WebPPicture picture_;
  bool ok_ = false;
};

// The encoder's output buffer, freed with it.
class Writer {
 public:
  Writer() { WebPMemoryWriterInit(&writer_); }
  ~Writer() { WebPMemoryWriterClear(&writer_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  WebPMemoryWriter* get() { return &writer_; }

 private:
  WebPMemoryWriter writer_;
};

// Fills the encoder's picture with the pixels; false when they don't fit.
using Import = bool (*)(WebPPicture*, const void*);

bool Encode(int width, int height, const WebpOptions& options, const void* pixels, Import import,
            std::string& webp) {
  webp.clear();
  WebPConfig config;
  if (!WebPConfigInit(&config)) return false;
  config.lossless = options.lossless ? 1 : 0;
  config.quality = static_cast<float>(options.quality);
  config.method = options.method;
  // Rejects out-of-range options, such as quality 101 or method 7, before any pixels are imported.
  if (!WebPValidateConfig(&config)) return false;
  Picture picture;
  if (!picture.ok()) return false;
  WebPPicture* p = picture.get();
  // Lossless codes ARGB pixels; lossy ones go to YUV as they are imported.
  p->use_argb = options.lossless ? 1 : 0;
  // The extent must be set before the import, which sizes its planes from it and takes its row
  // stride from p->width.
  p->width = width;
  p->height = height;
  if (!import(p, pixels)) return false;
  Writer writer;
  // WebPMemoryWrite expects custom_ptr to be a WebPMemoryWriter, so the two are set together.
  p->writer = WebPMemoryWrite;
  p->custom_ptr = writer.get();
  if (!WebPEncode(&config, p)) return false;
  // Copied because the writer frees its buffer on return.
  webp.assign(reinterpret_cast<const char*>(writer.get()->mem), writer.get()->size);
  return true;
}

// The bounds are tested before the product, which therefore stays at or below 16383 x 16383 and
// cannot overflow.
bool Fits(int width, int height, std::size_t pixels) {
  return width > 0 && height > 0 && width <= WEBP_MAX_DIMENSION && height <= WEBP_MAX_DIMENSION &&
         pixels == static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

}  // namespace

bool EncodeWebp(std::span<const std::uint8_t> rgb, int width, int height,
                const WebpOptions& options, std::string& webp) {
  webp.clear();
  // Without the remainder test, 13 bytes would divide to 4 pixels and pass as a 2 x 2 picture.
  if (rgb.size() % 3 != 0 || !Fits(width, height, rgb.size() / 3)) return false;
  // The lambda captures nothing, so it converts to the plain function pointer Import.
  return Encode(
      width, height, options, rgb.data(),
      [](WebPPicture* p, const void* pixels) {
        return WebPPictureImportRGB(p, static_cast<const std::uint8_t*>(pixels), p->width * 3) != 0;
      },
      webp);
}

bool EncodeWebp(const DecodedPicture& picture, const WebpOptions& options, std::string& webp) {
  webp.clear();
  if (!Fits(picture.width, picture.height, picture.pixels.size())) return false;
  // 0xAARRGGBB words are BGRA bytes on a little-endian machine.
  return Encode(
      picture.width, picture.height, options, picture.pixels.data(),
      [](WebPPicture* p, const void* pixels) {
        return WebPPictureImportBGRA(p, static_cast<const std::uint8_t*>(pixels), p->width * 4) !=
               0;
      },
      webp);
}

bool DecodeWebp(std::span<const std::byte> bytes, DecodedPicture& picture) {
  picture = {};
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return false;
  // Checked before the allocation, so a tiny file declaring a huge extent costs no memory.
  if (features.has_animation || features.width <= 0 || features.height <= 0 ||
      features.width > kMaxJpegSide || features.height > kMaxJpegSide)
    return false;
  const std::size_t count =
      static_cast<std::size_t>(features.width) * static_cast<std::size_t>(features.height);
  // A 3 x 2 picture gets 6 words here; the decoder is then told 24 bytes in all and 12 a row.
  picture.pixels.assign(count, 0);
  // BGRA bytes are 0xAARRGGBB words on a little-endian machine.
  if (WebPDecodeBGRAInto(data, bytes.size(), reinterpret_cast<std::uint8_t*>(picture.pixels.data()),
                         count * 4, features.width * 4) == nullptr) {
    picture = {};
    return false;
  }
  // Set only after success, so a failed decode leaves the extent at its default.
  picture.width = features.width;
  picture.height = features.height;
  return true;
}

}  // namespace quilt::platform
