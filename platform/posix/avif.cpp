/*
 * Converts pictures to and from AVIF through libavif, with a YUV avifImage between the packed
 * pixels and the coded bytes. In both directions an avifRGBImage only borrows the pixel vector,
 * which must outlive the conversion. The owners below free libavif's objects on every early
 * return. Both functions empty their result first and fill it as the last step, so a failure
 * leaves it empty.
 */
#include "platform/avif.h"

#include <avif/avif.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace quilt::platform {
namespace {

struct ImageFree {
  void operator()(avifImage* image) const { avifImageDestroy(image); }
};
struct EncoderFree {
  void operator()(avifEncoder* encoder) const { avifEncoderDestroy(encoder); }
};
struct DecoderFree {
  void operator()(avifDecoder* decoder) const { avifDecoderDestroy(decoder); }
};

// The encoder's output, freed with it.
class Output {
 public:
  Output() = default;
  ~Output() { avifRWDataFree(&data_); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  avifRWData* get() { return &data_; }

 private:
  avifRWData data_ = AVIF_DATA_EMPTY;
};

}  // namespace

bool EncodeAvif(const DecodedPicture& picture, const AvifOptions& options, std::string& avif) {
  avif.clear();
  // The conversion reads width x height words through a bare pointer, so a shorter vector would be
  // read past its end.
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.pixels.size() !=
          static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height))
    return false;
  std::unique_ptr<avifImage, ImageFree> image(avifImageCreate(
      static_cast<uint32_t>(picture.width), static_cast<uint32_t>(picture.height), 8,
      options.full_chroma ? AVIF_PIXEL_FORMAT_YUV444 : AVIF_PIXEL_FORMAT_YUV420));
  if (!image) return false;
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image.get());
  // 0xAARRGGBB words are BGRA bytes on a little-endian machine.
  rgb.format = AVIF_RGB_FORMAT_BGRA;
  rgb.ignoreAlpha = AVIF_TRUE;
  // The field is not const, but RGB to YUV conversion only reads the pixels.
  rgb.pixels = reinterpret_cast<uint8_t*>(const_cast<std::uint32_t*>(picture.pixels.data()));
  rgb.rowBytes = static_cast<uint32_t>(picture.width) * 4;
  if (avifImageRGBToYUV(image.get(), &rgb) != AVIF_RESULT_OK) return false;
  std::unique_ptr<avifEncoder, EncoderFree> encoder(avifEncoderCreate());
  if (!encoder) return false;
  const int quality = std::clamp(options.quality, 0, 100);
  // Quantizers run the other way from quality, 0 being best and 63 worst; the 50 rounds to
  // nearest. Quality 100 gives 0, quality 60 gives (40 * 63 + 50) / 100 = 25.
  const int quantizer = ((100 - quality) * AVIF_QUANTIZER_WORST_QUALITY + 50) / 100;
  encoder->minQuantizer = encoder->maxQuantizer = quantizer;
  encoder->speed = std::clamp(options.speed, AVIF_SPEED_SLOWEST, AVIF_SPEED_FASTEST);
  Output out;
  if (avifEncoderWrite(encoder.get(), image.get(), out.get()) != AVIF_RESULT_OK) return false;
  // Copied by size, as the data holds zero bytes, and before `out` frees it.
  avif.assign(reinterpret_cast<const char*>(out.get()->data), out.get()->size);
  return true;
}

bool DecodeAvif(std::span<const std::byte> bytes, DecodedPicture& picture) {
  picture = {};
  std::unique_ptr<avifDecoder, DecoderFree> decoder(avifDecoderCreate());
  std::unique_ptr<avifImage, ImageFree> image(avifImageCreateEmpty());
  if (!decoder || !image) return false;
  if (avifDecoderReadMemory(decoder.get(), image.get(),
                            reinterpret_cast<const uint8_t*>(bytes.data()),
                            bytes.size()) != AVIF_RESULT_OK)
    return false;
  // Checked before the pixel vector is sized, which keeps it to 1024 x 1024 words, 4 MB.
  if (image->width == 0 || image->height == 0 || image->width > kMaxJpegSide ||
      image->height > kMaxJpegSide)
    return false;
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image.get());
  rgb.format = AVIF_RGB_FORMAT_BGRA;
  // The defaults take the image's own depth; a 10-bit file would then be written as 16-bit
  // channels, 8 bytes a pixel, overrunning these 4-byte words.
  rgb.depth = 8;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(image->width) * image->height);
  rgb.pixels = reinterpret_cast<uint8_t*>(pixels.data());
  rgb.rowBytes = image->width * 4;
  if (avifImageYUVToRGB(image.get(), &rgb) != AVIF_RESULT_OK) return false;
  picture.pixels = std::move(pixels);
  picture.width = static_cast<int>(image->width);
  picture.height = static_cast<int>(image->height);
  return true;
}

}  // namespace quilt::platform
