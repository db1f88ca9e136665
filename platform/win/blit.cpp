// The copies through GDI: a block copy is BitBlt and an enlargement by a
// whole factor is StretchBlt in the default stretch mode, both SRCCOPY,
// which draw exactly what the area filter of platform/blit.h prescribes
// (tests/win/gdi_stretch_test.cpp). Every other stretch keeps the portable
// filter (platform/blit_filter.h): GDI's stretch modes drop, AND or blend
// pixels their own way, never as an area average.
#include "platform/blit.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/blit_filter.h"

namespace quilt::platform {
namespace {

// A top-down 32-bit DIB section selected into a memory DC of its own.
class Dib {
 public:
  Dib(int width, int height) : width_(width) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dc_ = ::CreateCompatibleDC(nullptr);
    if (dc_ == nullptr) return;
    bitmap_ = ::CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
    if (bitmap_ != nullptr) old_ = ::SelectObject(dc_, bitmap_);
  }
  ~Dib() {
    if (old_ != nullptr) ::SelectObject(dc_, old_);
    if (bitmap_ != nullptr) ::DeleteObject(bitmap_);
    if (dc_ != nullptr) ::DeleteDC(dc_);
  }
  Dib(const Dib&) = delete;
  Dib& operator=(const Dib&) = delete;

  bool ok() const { return old_ != nullptr && bits_ != nullptr; }
  HDC dc() const { return dc_; }
  std::uint32_t* Row(int y) const {
    return static_cast<std::uint32_t*>(bits_) + std::ptrdiff_t{y} * width_;
  }

 private:
  int width_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  void* bits_ = nullptr;
};

bool Inside(const Surface& surface, Rect r) {
  return r.x >= 0 && r.y >= 0 && r.width <= surface.width - r.x && r.height <= surface.height - r.y;
}

// Draws `from` (inside `source`) onto `to` of `destination` with GDI:
// BitBlt for equal extents, StretchBlt otherwise. GDI clips to the part of
// `to` on the destination. False when GDI can't be had; nothing drawn then.
bool DrawWithGdi(const Surface& destination, Rect to, const Surface& source, Rect from) {
  const int left = std::max(to.x, 0);
  const int top = std::max(to.y, 0);
  const int right =
      static_cast<int>(std::min<std::int64_t>(std::int64_t{to.x} + to.width, destination.width));
  const int bottom =
      static_cast<int>(std::min<std::int64_t>(std::int64_t{to.y} + to.height, destination.height));
  if (left >= right || top >= bottom) return true;
  Dib in(from.width, from.height);
  Dib out(right - left, bottom - top);
  if (!in.ok() || !out.ok()) return false;
  for (int row = 0; row < from.height; ++row) {
    std::memcpy(in.Row(row), source.Row(from.y + row) + from.x,
                static_cast<std::size_t>(from.width) * 4);
  }
  ::GdiFlush();
  const bool drawn =
      to.width == from.width && to.height == from.height
          ? ::BitBlt(out.dc(), to.x - left, to.y - top, to.width, to.height, in.dc(), 0, 0, SRCCOPY)
          : ::StretchBlt(out.dc(), to.x - left, to.y - top, to.width, to.height, in.dc(), 0, 0,
                         from.width, from.height, SRCCOPY);
  ::GdiFlush();
  if (!drawn) return false;
  for (int row = top; row < bottom; ++row) {
    std::memcpy(destination.Row(row) + left, out.Row(row - top),
                static_cast<std::size_t>(right - left) * 4);
  }
  return true;
}

}  // namespace

void BlockCopy(const Surface& destination, int x, int y, int width, int height,
               const Surface& source, int source_x, int source_y) {
  const Rect from{source_x, source_y, width, height};
  if (width > 0 && height > 0 && Inside(source, from) &&
      DrawWithGdi(destination, {x, y, width, height}, source, from)) {
    return;
  }
  PortableBlockCopy(destination, x, y, width, height, source, source_x, source_y);
}

void StretchCopy(const Surface& destination, Rect to, const Surface& source, Rect from) {
  const bool whole_factor = from.width > 0 && from.height > 0 && to.width > 0 && to.height > 0 &&
                            to.width % from.width == 0 && to.height % from.height == 0;
  if (whole_factor && Inside(source, from) && DrawWithGdi(destination, to, source, from)) return;
  PortableStretchCopy(destination, to, source, from);
}

}  // namespace quilt::platform
