#include "serve/picture.h"

#include <png.h>

#include <cstring>

#include "core/tile_format.h"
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
  if (image.width == 0 || image.height == 0 || image.width > platform::kMaxJpegSide ||
      image.height > platform::kMaxJpegSide) {
    png_image_free(&image);
    return false;
  }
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

}  // namespace

bool DecodeTile(std::span<const std::byte> bytes, platform::DecodedPicture& picture) {
  switch (core::FormatOfTile(bytes)) {
    case core::TileFormat::kJpeg:
      return platform::DecodeJpeg(bytes, picture);
    case core::TileFormat::kPng:
      if (DecodePng(bytes, picture)) return true;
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
    // libpng's fast settings: a map is encoded for every request, and the
    // default ones take several times as long for a few per cent less.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = alpha ? kArgb : PNG_FORMAT_FLAG_COLOR | PNG_FORMAT_FLAG_BGR;
    image.flags = PNG_IMAGE_FLAG_FAST;
    std::vector<std::uint8_t> bgr;
    const void* pixels = picture.pixels.data();
    if (!alpha) {
      bgr.resize(picture.pixels.size() * 3);
      for (size_t i = 0; i < picture.pixels.size(); ++i)
        std::memcpy(&bgr[3 * i], &picture.pixels[i], 3);  // B, G, R of 0xAARRGGBB
      pixels = bgr.data();
    }
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(image, size, 0, pixels, 0, nullptr)) return false;
    out.resize(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, nullptr)) {
      out.clear();
      return false;
    }
    out.resize(size);
    return true;
  }
  return platform::EncodeJpeg(platform::RgbOf(picture), picture.width, picture.height, 90,
                              platform::Chroma::kHalf, out);
}

}  // namespace quilt::serve
