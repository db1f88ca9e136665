// GDI's StretchBlt beside the portable area filter, on the cases the mosaic
// and the window draw: where the two agree pixel for pixel (so the Windows
// build draws those through GDI), and where GDI goes its own way (so the
// window keeps the portable filter). Runs under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/blit.h"
#include "platform/blit_filter.h"

namespace quilt::platform {
namespace {

// A top-down 32-bit DIB section selected into its own memory DC.
class Dib {
 public:
  Dib(int width, int height) : width_(width), height_(height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dc_ = ::CreateCompatibleDC(nullptr);
    bitmap_ = ::CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
    old_ = ::SelectObject(dc_, bitmap_);
  }
  ~Dib() {
    ::SelectObject(dc_, old_);
    ::DeleteObject(bitmap_);
    ::DeleteDC(dc_);
  }
  Dib(const Dib&) = delete;
  Dib& operator=(const Dib&) = delete;
  HDC dc() const { return dc_; }
  Surface surface() const {
    return {static_cast<std::uint32_t*>(bits_), width_, height_,
            static_cast<std::ptrdiff_t>(width_) * 4};
  }

 private:
  int width_, height_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  void* bits_ = nullptr;
};

// Pseudo-random opaque pixels, so any mix-up of source pixels shows.
void Fill(const Surface& s) {
  std::uint32_t state = 12345;
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      state = state * 1103515245u + 12345u;
      s.Row(y)[x] = 0xFF000000u | (state >> 8);
    }
  }
}

// Pixels that GDI (stretch mode `mode`, 0 for the DC's default) draws
// differently from the portable filter; `mask` picks the bits compared.
int Mismatches(Rect to, Rect from, int mode, std::uint32_t mask = 0xFFFFFFFFu) {
  Dib source(64, 64);
  Fill(source.surface());
  Dib by_gdi(300, 300);
  Dib by_library(300, 300);
  if (mode != 0) ::SetStretchBltMode(by_gdi.dc(), mode);
  ::GdiFlush();
  EXPECT_TRUE(::StretchBlt(by_gdi.dc(), to.x, to.y, to.width, to.height, source.dc(), from.x,
                           from.y, from.width, from.height, SRCCOPY));
  ::GdiFlush();
  PortableStretchCopy(by_library.surface(), to, source.surface(), from);
  int mismatches = 0;
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 300; ++x) {
      if ((by_gdi.surface().Row(y)[x] ^ by_library.surface().Row(y)[x]) & mask) ++mismatches;
    }
  }
  return mismatches;
}

struct Case {
  const char* what;
  Rect to;
  Rect from;
};

// The tile blits: a tile at its own level, and an ancestor's block enlarged
// by a whole factor (2 to 256) onto a 256 x 256 square, the library setting
// no stretch mode.
const Case kTileCases[] = {
    {"tile copy", {10, 20, 64, 64}, {0, 0, 64, 64}},
    {"ancestor x2", {0, 0, 256, 256}, {32, 0, 32, 32}},
    {"ancestor x4", {0, 0, 256, 256}, {16, 48, 16, 16}},
    {"ancestor x64", {0, 0, 256, 256}, {3, 60, 4, 4}},
    {"ancestor x256", {0, 0, 256, 256}, {63, 7, 1, 1}},
};

// Alpha included: GDI copies the whole 32-bit pixel.
TEST(GdiStretch, TileBlitsMatchWithTheDefaultMode) {
  for (const Case& c : kTileCases) {
    EXPECT_EQ(Mismatches(c.to, c.from, 0), 0) << c.what;
    EXPECT_EQ(Mismatches(c.to, c.from, COLORONCOLOR), 0) << c.what;
  }
}

// The Windows build's own copies, clipped at every edge, against the filter.
TEST(GdiStretch, BuildsCopiesClipAsThePortableFilter) {
  const Case cases[] = {
      {"copy past the top left", {-5, -7, 64, 64}, {0, 0, 64, 64}},
      {"copy past the bottom right", {270, 280, 64, 64}, {0, 0, 64, 64}},
      {"ancestor x8 clipped", {200, -30, 256, 256}, {8, 8, 32, 32}},
      {"source past its surface", {0, 0, 256, 256}, {48, 48, 32, 32}},
      {"fractional", {3, 3, 250, 177}, {1, 2, 61, 59}},
  };
  for (const Case& c : cases) {
    Dib source(64, 64);
    Fill(source.surface());
    std::vector<std::uint32_t> built(300 * 300, 0xDEADBEEFu), portable(300 * 300, 0xDEADBEEFu);
    const Surface built_surface{built.data(), 300, 300, 1200};
    const Surface portable_surface{portable.data(), 300, 300, 1200};
    StretchCopy(built_surface, c.to, source.surface(), c.from);
    PortableStretchCopy(portable_surface, c.to, source.surface(), c.from);
    EXPECT_EQ(built, portable) << c.what;
  }
}

// The window's copy at any other resolution: GDI's modes drop or AND
// pixels (COLORONCOLOR, the default BLACKONWHITE) or filter their own way
// (HALFTONE), where the library averages what each pixel covers. So the
// window keeps the library's own filter on Windows too.
const Case kWindowCases[] = {
    {"reduction by 2", {0, 0, 32, 32}, {0, 0, 64, 64}},
    {"reduction by 1.5", {0, 0, 40, 40}, {0, 0, 60, 60}},
    {"enlargement by 2.5", {0, 0, 150, 150}, {0, 0, 60, 60}},
};

TEST(GdiStretch, WindowScalingDiffersInEveryMode) {
  for (const Case& c : kWindowCases) {
    for (int mode : {0, COLORONCOLOR, HALFTONE}) {
      const int mismatches = Mismatches(c.to, c.from, mode, 0xFFFFFFu);
      EXPECT_GT(mismatches, 0) << c.what << " mode " << mode;
      std::printf("%s, mode %d: %d of %d pixels differ\n", c.what, mode, mismatches,
                  c.to.width * c.to.height);
    }
  }
}

}  // namespace
}  // namespace quilt::platform
