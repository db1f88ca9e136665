// JPEG decoding and encoding through the Windows Imaging Component. The limits of
// platform/jpeg.h are checked on the file's own markers before WIC sees it,
// since WIC reports neither the scan count nor a colour space it converts.
#include "platform/jpeg.h"

#include <wincodec.h>
#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// windowscodecs.dll's factory constructor; it needs no COM apartment on the
// caller's thread. MinGW's headers don't declare it.
extern "C" HRESULT WINAPI WICCreateImagingFactory_Proxy(UINT sdk_version,
                                                        IWICImagingFactory** factory);

namespace quilt::platform {
namespace {

using Microsoft::WRL::ComPtr;

struct Header {
  int width = 0;
  int height = 0;
  int components = 0;
};

bool IsFrameMarker(unsigned m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Walks the markers: the frame header's extent and components, and the
// number of scans. False for a stream that doesn't start as a JPEG, has no
// frame header, or has more scans than its size allows (platform/jpeg.h). A stream that ends
// early ends the walk; the decoder makes what it can of it.
bool ReadHeader(std::span<const std::byte> bytes, Header& header) {
  const auto size = bytes.size();
  const auto at = [&](std::size_t i) { return std::to_integer<unsigned>(bytes[i]); };
  if (size < 4 || at(0) != 0xFF || at(1) != 0xD8) return false;
  std::size_t pos = 2;
  int scans = 0;
  bool frame = false;
  while (pos + 1 < size) {
    if (at(pos) != 0xFF) return frame;                    // not a marker where one must be
    while (pos + 1 < size && at(pos + 1) == 0xFF) ++pos;  // fill bytes
    if (pos + 1 >= size) break;
    const unsigned marker = at(pos + 1);
    pos += 2;
    if (marker == 0xD9) break;                                           // end of image
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (pos + 2 > size) break;
    const std::size_t length = at(pos) << 8 | at(pos + 1);
    if (length < 2) return false;
    if (IsFrameMarker(marker)) {
      if (pos + 8 > size) break;
      header.height = static_cast<int>(at(pos + 3) << 8 | at(pos + 4));
      header.width = static_cast<int>(at(pos + 5) << 8 | at(pos + 6));
      header.components = static_cast<int>(at(pos + 7));
      frame = true;
    }
    pos += length;
    if (marker == 0xDA) {
      // Each scan is a pass over the picture: their number counts against its size.
      const std::int64_t pixels =
          std::max<std::int64_t>(std::int64_t{header.width} * header.height, 1);
      const std::int64_t limit = std::min<std::int64_t>(kMaxJpegScans, kMaxJpegScanPixels / pixels);
      if (++scans > limit) return false;
      // Entropy-coded data up to the next marker that is not a stuffed zero
      // or a restart.
      while (pos + 1 < size && !(at(pos) == 0xFF && at(pos + 1) != 0 &&
                                 !(at(pos + 1) >= 0xD0 && at(pos + 1) <= 0xD7))) {
        ++pos;
      }
    }
  }
  return frame;
}

}  // namespace

bool DecodeJpeg(std::span<const std::byte> bytes, DecodedPicture& picture, int rows) {
  picture.width = 0;
  picture.height = 0;
  picture.pixels.clear();
  Header header;
  // CMYK and YCCK (four components) have no RGB conversion here either.
  if (!ReadHeader(bytes, header) || header.width <= 0 || header.height <= 0 ||
      header.width > kMaxJpegSide || header.height > kMaxJpegSide || header.components == 4) {
    return false;
  }
  // WIC refuses a stream cut short, where libjpeg decodes what there is and
  // fills the rest with gray; with the end marker appended, WIC does the same.
  std::vector<std::byte> ended;
  const std::size_t n = bytes.size();
  if (std::to_integer<unsigned>(bytes[n - 2]) != 0xFF ||
      std::to_integer<unsigned>(bytes[n - 1]) != 0xD9) {
    ended.assign(bytes.begin(), bytes.end());
    ended.push_back(std::byte{0xFF});
    ended.push_back(std::byte{0xD9});
    bytes = ended;
  }
  ComPtr<IWICImagingFactory> factory;
  ComPtr<IWICStream> stream;
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
  ComPtr<IWICFormatConverter> converter;
  UINT width = 0;
  UINT height = 0;
  if (FAILED(WICCreateImagingFactory_Proxy(WINCODEC_SDK_VERSION, &factory)) ||
      FAILED(factory->CreateStream(&stream)) ||
      FAILED(stream->InitializeFromMemory(
          reinterpret_cast<BYTE*>(const_cast<std::byte*>(bytes.data())),
          static_cast<DWORD>(bytes.size()))) ||
      FAILED(factory->CreateDecoder(GUID_ContainerFormatJpeg, nullptr, &decoder)) ||
      FAILED(decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand)) ||
      FAILED(decoder->GetFrame(0, &frame)) || FAILED(frame->GetSize(&width, &height)) ||
      width != static_cast<UINT>(header.width) || height != static_cast<UINT>(header.height) ||
      FAILED(factory->CreateFormatConverter(&converter)) ||
      FAILED(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA,
                                   WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom))) {
    return false;
  }
  const int decoded = rows < 0 ? 0 : rows < header.height ? rows : header.height;
  try {
    // Rows not decoded are 0.
    picture.pixels.assign(static_cast<std::size_t>(width) * height, 0u);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (decoded > 0) {
    const WICRect rect{0, 0, static_cast<INT>(width), decoded};
    const UINT stride = width * 4;
    if (FAILED(converter->CopyPixels(&rect, stride, stride * static_cast<UINT>(decoded),
                                     reinterpret_cast<BYTE*>(picture.pixels.data())))) {
      picture.pixels.clear();
      return false;
    }
  }
  picture.width = header.width;
  picture.height = header.height;
  return true;
}

// The picture is decoded whole: WIC's scaling is no inverse DCT's.
bool DecodeJpegReduced(std::span<const std::byte> bytes, int /*reduce*/, DecodedPicture& picture) {
  return DecodeJpeg(bytes, picture);
}

// WIC gives a rectangle of rows, not one row at a time: the rows go through
// a whole picture first.
std::optional<DecodedRows> DecodeJpegRows(std::span<const std::byte> bytes, RowSink& sink,
                                          PictureRegion region) {
  DecodedPicture picture;
  if (!DecodeJpeg(bytes, picture, region.bottom) || !sink.Begin(picture.width, picture.height)) {
    return std::nullopt;
  }
  const int bottom = std::clamp(region.bottom, 0, picture.height);
  const int top = std::clamp(region.top, 0, bottom);
  const auto width = static_cast<std::size_t>(picture.width);
  for (int y = top; y < bottom; ++y) {
    std::memcpy(sink.Row(y), picture.pixels.data() + width * static_cast<std::size_t>(y),
                width * sizeof(std::uint32_t));
    sink.Done(y);
  }
  return DecodedRows{picture.width, picture.height, bottom};
}

bool EncodeJpeg(std::span<const std::uint8_t> rgb, int width, int height, int quality,
                Chroma chroma, std::string& jpeg) {
  jpeg.clear();
  if (width <= 0 || height <= 0 ||
      rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
    return false;
  }
  ComPtr<IWICImagingFactory> factory;
  ComPtr<IStream> memory;
  ComPtr<IWICBitmapEncoder> encoder;
  ComPtr<IWICBitmapFrameEncode> frame;
  ComPtr<IPropertyBag2> options;
  if (FAILED(WICCreateImagingFactory_Proxy(WINCODEC_SDK_VERSION, &factory)) ||
      FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, &memory)) ||
      FAILED(factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, &encoder)) ||
      FAILED(encoder->Initialize(memory.Get(), WICBitmapEncoderNoCache)) ||
      FAILED(encoder->CreateNewFrame(&frame, &options))) {
    return false;
  }
  // The encoder's options: the quality as a fraction, and the chroma sampling.
  PROPBAG2 names[2] = {};
  names[0].pstrName = const_cast<LPOLESTR>(L"ImageQuality");
  names[1].pstrName = const_cast<LPOLESTR>(L"JpegYCrCbSubsampling");
  VARIANT values[2];
  ::VariantInit(&values[0]);
  ::VariantInit(&values[1]);
  values[0].vt = VT_R4;
  values[0].fltVal = static_cast<float>(quality < 1 ? 1 : quality > 100 ? 100 : quality) / 100.0f;
  values[1].vt = VT_UI1;
  values[1].bVal = static_cast<BYTE>(chroma == Chroma::kFull ? WICJpegYCrCbSubsampling444
                                                             : WICJpegYCrCbSubsampling420);
  // Bitmaps are RGB on the way in; the encoder takes them as BGR.
  std::vector<BYTE> bgr(rgb.size());
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    bgr[i] = rgb[i + 2];
    bgr[i + 1] = rgb[i + 1];
    bgr[i + 2] = rgb[i];
  }
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  const UINT stride = static_cast<UINT>(width) * 3;
  HGLOBAL global = nullptr;
  STATSTG stat{};
  if (FAILED(options->Write(2, names, values)) || FAILED(frame->Initialize(options.Get())) ||
      FAILED(frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height))) ||
      FAILED(frame->SetPixelFormat(&format)) || format != GUID_WICPixelFormat24bppBGR ||
      FAILED(frame->WritePixels(static_cast<UINT>(height), stride,
                                stride * static_cast<UINT>(height), bgr.data())) ||
      FAILED(frame->Commit()) || FAILED(encoder->Commit()) ||
      FAILED(::GetHGlobalFromStream(memory.Get(), &global)) ||
      FAILED(memory->Stat(&stat, STATFLAG_NONAME))) {
    return false;
  }
  const void* data = ::GlobalLock(global);
  if (data == nullptr) return false;
  try {
    jpeg.assign(static_cast<const char*>(data), static_cast<std::size_t>(stat.cbSize.QuadPart));
  } catch (const std::bad_alloc&) {
    jpeg.clear();
  }
  ::GlobalUnlock(global);
  return !jpeg.empty();
}

// WIC's encoder takes them as RGB rows here.
bool EncodeJpegPixels(std::span<const std::uint32_t> pixels, int width, int height, int quality,
                      Chroma chroma, std::string& jpeg) {
  std::vector<std::uint8_t> rgb(pixels.size() * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    rgb[3 * i] = static_cast<std::uint8_t>(pixels[i] >> 16);
    rgb[3 * i + 1] = static_cast<std::uint8_t>(pixels[i] >> 8);
    rgb[3 * i + 2] = static_cast<std::uint8_t>(pixels[i]);
  }
  return EncodeJpeg(rgb, width, height, quality, chroma, jpeg);
}

}  // namespace quilt::platform
