// The host kit's PNG writer on the Windows Imaging Component.
#include <wincodec.h>
#include <windows.h>
#include <wrl/client.h>

#include <string>
#include <vector>

#include "../png_writer.h"

// Turns the path into a wide string, then builds a chain of WIC objects (factory, file stream, PNG
// encoder, one frame) and feeds the frame the bitmap one converted row at a time. Later objects
// are made from or bound to earlier ones, so the calls must keep their order, and the first
// failure ends the write with false. ComPtr releases whatever was made on every return path.
extern "C" HRESULT WINAPI WICCreateImagingFactory_Proxy(UINT sdk_version,
                                                        IWICImagingFactory** factory);

namespace quilt::hostkit {

// WIC's PNG encoder takes no compression level.
bool WritePngFile(const char* path, const std::uint32_t* pixels, std::int32_t width,
                  std::int32_t height, int /*level*/) {
  using Microsoft::WRL::ComPtr;
  // The path is in the ANSI code page, as every path the library takes.
  const int wide_length = ::MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  if (wide_length <= 0) return false;
  // The source length of -1 makes the count include the NUL: "a.png" needs 6 characters.
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  if (::MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), wide_length) != wide_length) {
    return false;
  }
  ComPtr<IWICImagingFactory> factory;
  ComPtr<IWICStream> stream;
  ComPtr<IWICBitmapEncoder> encoder;
  ComPtr<IWICBitmapFrameEncode> frame;
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  // The || chain stops at the first failure, so no pointer is used before it is set.
  // SetPixelFormat may put another format into `format`, and the rows below fit only 24-bit BGR.
  if (FAILED(WICCreateImagingFactory_Proxy(WINCODEC_SDK_VERSION, &factory)) ||
      FAILED(factory->CreateStream(&stream)) ||
      FAILED(stream->InitializeFromFilename(wide.c_str(), GENERIC_WRITE)) ||
      FAILED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) ||
      FAILED(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache)) ||
      FAILED(encoder->CreateNewFrame(&frame, nullptr)) || FAILED(frame->Initialize(nullptr)) ||
      FAILED(frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height))) ||
      FAILED(frame->SetPixelFormat(&format)) || format != GUID_WICPixelFormat24bppBGR) {
    return false;
  }
  std::vector<BYTE> row(static_cast<std::size_t>(width) * 3);
  for (std::int32_t y = 0; y < height; ++y) {
    const std::uint32_t* in = pixels + static_cast<std::ptrdiff_t>(y) * width;
    for (std::int32_t x = 0; x < width; ++x) {
      // Blue goes first: 0xFF102030 is stored as 30 20 10.
      row[3 * x] = static_cast<BYTE>(in[x]);
      row[3 * x + 1] = static_cast<BYTE>(in[x] >> 8);
      row[3 * x + 2] = static_cast<BYTE>(in[x] >> 16);
    }
    if (FAILED(frame->WritePixels(1, static_cast<UINT>(row.size()), static_cast<UINT>(row.size()),
                                  row.data()))) {
      return false;
    }
  }
  // Commits run from the inside out: the frame, then the encoder that holds it, then the stream
  // under both.
  return SUCCEEDED(frame->Commit()) && SUCCEEDED(encoder->Commit()) &&
         SUCCEEDED(stream->Commit(STGC_DEFAULT));
}

}  // namespace quilt::hostkit
