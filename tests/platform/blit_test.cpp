// The block copy and the stretched copy on small surfaces whose every pixel
// is known.
#include "platform/blit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quilt::platform {
namespace {

// A surface with its own pixels; pixel (x, y) starts as `fill`.
struct Canvas {
  Canvas(int w, int h, std::uint32_t fill = 0)
      : pixels(static_cast<std::size_t>(w) * h, fill), width(w), height(h) {}
  Surface surface() {
    return {pixels.data(), width, height, static_cast<std::ptrdiff_t>(width) * 4};
  }
  std::uint32_t& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
  std::vector<std::uint32_t> pixels;
  int width;
  int height;
};

// Pixel (x, y) of the numbered canvas holds 100 * y + x.
Canvas Numbered(int width, int height) {
  Canvas c(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) c.at(x, y) = static_cast<std::uint32_t>(100 * y + x);
  return c;
}

constexpr std::uint32_t kUntouched = 0xDEADBEEF;

TEST(BlockCopy, ClipsToBothSurfaces) {
  struct Case {
    int x, y, w, h, sx, sy;
    // Destination pixels written: (x0..x1) x (y0..y1) get source (x - dx_shift, y - dy_shift).
    int x0, x1, y0, y1, sx_of_x0, sy_of_y0;
  };
  // A 4 x 3 destination, a 5 x 5 numbered source.
  const Case cases[] = {
      {0, 0, 4, 3, 0, 0, /*written*/ 0, 3, 0, 2, 0, 0},  // whole destination
      {-1, -1, 3, 3, 0, 0, 0, 1, 0, 1, 1, 1},            // off the destination's top-left
      {2, 1, 5, 5, 0, 0, 2, 3, 1, 2, 0, 0},              // past its bottom-right
      {0, 0, 4, 3, -2, -1, 2, 3, 1, 2, 0, 0},            // source corner above-left of the source
      {0, 0, 4, 3, 3, 4, 0, 1, 0, 0, 3, 4},              // past the source's bottom-right
      {0, 0, 0, 3, 0, 0, 1, 0, 1, 0, 0, 0},              // zero width: nothing
      {0, 0, 4, -2, 0, 0, 1, 0, 1, 0, 0, 0},             // negative height: nothing
      {-2147483647, 0, 2147483647, 3, 0, 0, 1, 0, 1, 0, 0, 0},  // extreme corner: nothing lands
  };
  for (const Case& c : cases) {
    Canvas destination(4, 3, kUntouched);
    Canvas source = Numbered(5, 5);
    BlockCopy(destination.surface(), c.x, c.y, c.w, c.h, source.surface(), c.sx, c.sy);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 4; ++x) {
        const bool written = x >= c.x0 && x <= c.x1 && y >= c.y0 && y <= c.y1;
        const std::uint32_t expected =
            written
                ? static_cast<std::uint32_t>(100 * (c.sy_of_y0 + y - c.y0) + c.sx_of_x0 + x - c.x0)
                : kUntouched;
        EXPECT_EQ(destination.at(x, y), expected)
            << "case x=" << c.x << " y=" << c.y << " w=" << c.w << " h=" << c.h << " sx=" << c.sx
            << " sy=" << c.sy << " at " << x << "," << y;
      }
    }
  }
}

TEST(StretchCopy, EqualExtentsCopyExactly) {
  Canvas destination(6, 6, kUntouched);
  Canvas source = Numbered(6, 6);
  StretchCopy(destination.surface(), {1, 2, 3, 2}, source.surface(), {2, 1, 3, 2});
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) {
      const bool inside = x >= 1 && x < 4 && y >= 2 && y < 4;
      EXPECT_EQ(destination.at(x, y),
                inside ? static_cast<std::uint32_t>(100 * (y - 1) + (x + 1)) : kUntouched);
    }
}

TEST(StretchCopy, WholeFactorEnlargementRepeatsPixels) {
  // A 2 x 2 block of four colours onto 8 x 8: each colour fills a 4 x 4 block,
  // and a single pixel onto 256 x 256 fills it all.
  Canvas source(3, 3);
  source.at(1, 1) = 0xFF102030;
  source.at(2, 1) = 0xFF405060;
  source.at(1, 2) = 0xFF708090;
  source.at(2, 2) = 0xFFA0B0C0;
  Canvas destination(8, 8, kUntouched);
  StretchCopy(destination.surface(), {0, 0, 8, 8}, source.surface(), {1, 1, 2, 2});
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(destination.at(x, y), source.at(1 + x / 4, 1 + y / 4));

  Canvas big(256, 256, kUntouched);
  StretchCopy(big.surface(), {0, 0, 256, 256}, source.surface(), {2, 1, 1, 1});
  for (std::uint32_t p : big.pixels) ASSERT_EQ(p, 0xFF405060u);
}

TEST(StretchCopy, ReductionAveragesEveryCoveredPixel) {
  // 4 x 2 onto 2 x 1: each output pixel is the mean of a 2 x 2 block.
  Canvas source(4, 2);
  const std::uint32_t values[2][4] = {{0x00000000, 0x04080C10, 0xFF000000, 0xFF000000},
                                      {0x00000004, 0x0C080400, 0xFFFFFFFF, 0xFFFFFFFF}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) source.at(x, y) = values[y][x];
  Canvas destination(2, 1);
  StretchCopy(destination.surface(), {0, 0, 2, 1}, source.surface(), {0, 0, 4, 2});
  // Left: alpha (0+4+0+12)/4 = 4, red (0+8+0+8)/4 = 4, green (0+12+0+4)/4 = 4,
  // blue (0+16+4+0)/4 = 5. Right: alpha 255, red/green/blue (0+0+255+255)/4 = 127.5 -> 128.
  EXPECT_EQ(destination.at(0, 0), 0x04040405u);
  EXPECT_EQ(destination.at(1, 0), 0xFF808080u);
}

TEST(StretchCopy, FractionalReductionWeightsByCoveredLength) {
  // 3 pixels onto 2: output 0 covers [0, 1.5): pixel 0 whole, pixel 1 half;
  // output 1 covers [1.5, 3): pixel 1 half, pixel 2 whole.
  Canvas source(3, 1);
  source.at(0, 0) = 0xFF000000;
  source.at(1, 0) = 0xFF000030;  // blue 48
  source.at(2, 0) = 0xFF000090;  // blue 144
  Canvas destination(2, 1);
  StretchCopy(destination.surface(), {0, 0, 2, 1}, source.surface(), {0, 0, 3, 1});
  EXPECT_EQ(destination.at(0, 0), 0xFF000010u);  // (0 * 1 + 48 * 0.5) / 1.5 = 16
  EXPECT_EQ(destination.at(1, 0), 0xFF000070u);  // (48 * 0.5 + 144 * 1) / 1.5 = 112
}

TEST(StretchCopy, SourceOutsideItsSurfaceLeavesPixelsAlone) {
  // A 2 x 2 source block of which only the top-left pixel exists, enlarged
  // onto 4 x 4: only the quarter that pixel covers is drawn.
  Canvas source(1, 1, 0xFF112233);
  Canvas destination(4, 4, kUntouched);
  StretchCopy(destination.surface(), {0, 0, 4, 4}, source.surface(), {0, 0, 2, 2});
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(destination.at(x, y), x < 2 && y < 2 ? 0xFF112233u : kUntouched);
}

TEST(StretchCopy, ClipsTheDestinationAndRefusesEmptyRectangles) {
  Canvas source = Numbered(2, 2);
  Canvas destination(3, 3, kUntouched);
  // 2 x 2 onto 4 x 4 at (-1, -1): destination pixel (x, y) shows source
  // ((x + 1) / 2, (y + 1) / 2) where it lies on the surface.
  StretchCopy(destination.surface(), {-1, -1, 4, 4}, source.surface(), {0, 0, 2, 2});
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(destination.at(x, y), source.at((x + 1) / 2, (y + 1) / 2));

  Canvas untouched(3, 3, kUntouched);
  for (Rect to : {Rect{0, 0, 0, 3}, Rect{0, 0, 3, -1}}) {
    StretchCopy(untouched.surface(), to, source.surface(), {0, 0, 2, 2});
  }
  for (Rect from : {Rect{0, 0, 0, 2}, Rect{0, 0, 2, -2}}) {
    StretchCopy(untouched.surface(), {0, 0, 3, 3}, source.surface(), from);
  }
  StretchCopy(untouched.surface(), {0, 0, 3, 3}, Surface{}, {0, 0, 2, 2});
  for (std::uint32_t p : untouched.pixels) EXPECT_EQ(p, kUntouched);
}

// The filter written out from its definition for one destination pixel: the
// box of destination pixel (i, j) in units of 1/to.width (1/to.height) of a
// source pixel, each source pixel inside the source surface weighted by the
// length it covers, the channel averages rounded to nearest. Null when it
// covers no source pixel. Only source pixels from the one the box starts in
// to the one it ends in can cover any of it, so the loops stop there.
bool AreaAverage(const Canvas& source, Rect to, Rect from, int i, int j, std::uint32_t* pixel) {
  double sum[4] = {0, 0, 0, 0};
  double total = 0;
  const std::int64_t v_low = j * std::int64_t{from.height} / to.height;
  const std::int64_t v_high =
      std::min<std::int64_t>(from.height, (j + 1) * std::int64_t{from.height} / to.height + 1);
  const std::int64_t u_low = i * std::int64_t{from.width} / to.width;
  const std::int64_t u_high =
      std::min<std::int64_t>(from.width, (i + 1) * std::int64_t{from.width} / to.width + 1);
  for (std::int64_t v = v_low; v < v_high; ++v) {
    const std::int64_t wy =
        std::min<std::int64_t>((j + 1) * std::int64_t{from.height}, (v + 1) * to.height) -
        std::max<std::int64_t>(j * std::int64_t{from.height}, v * to.height);
    const std::int64_t sy = from.y + v;
    if (wy <= 0 || sy < 0 || sy >= source.height) continue;
    for (std::int64_t u = u_low; u < u_high; ++u) {
      const std::int64_t wx =
          std::min<std::int64_t>((i + 1) * std::int64_t{from.width}, (u + 1) * to.width) -
          std::max<std::int64_t>(i * std::int64_t{from.width}, u * to.width);
      const std::int64_t sx = from.x + u;
      if (wx <= 0 || sx < 0 || sx >= source.width) continue;
      const std::uint32_t p = source.pixels[static_cast<std::size_t>(sy * source.width + sx)];
      for (int c = 0; c < 4; ++c) sum[c] += static_cast<double>(wx * wy) * ((p >> (8 * c)) & 0xFF);
      total += static_cast<double>(wx * wy);
    }
  }
  if (total == 0) return false;
  *pixel = 0;
  for (int c = 0; c < 4; ++c)
    *pixel |= std::min<std::uint32_t>(static_cast<std::uint32_t>(sum[c] / total + 0.5), 255)
              << (8 * c);
  return true;
}

// Stretches `from` of `source` onto `to` of a destination surface of
// `width` x `height` and compares every pixel of it with AreaAverage.
// With `by_rows`, through StretchCopyRows, each row handed out in a buffer
// of its own that the next row overwrites.
void ExpectTheAreaAverage(const Canvas& source, Rect from, Rect to, int width, int height,
                          const std::string& label, bool by_rows = false) {
  Canvas destination(width, height, kUntouched);
  Canvas in = source;
  if (by_rows) {
    std::vector<std::uint32_t> row(static_cast<std::size_t>(source.width));
    const SourceRows rows{source.width, source.height, [&](int y) {
                            std::fill(row.begin(), row.end(), 0u);
                            std::copy_n(&in.pixels[static_cast<std::size_t>(y) * source.width],
                                        source.width, row.begin());
                            return static_cast<const std::uint32_t*>(row.data());
                          }};
    StretchCopyRows(destination.surface(), to, rows, from);
  } else {
    StretchCopy(destination.surface(), to, in.surface(), from);
  }
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::int64_t i = std::int64_t{x} - to.x;
      const std::int64_t j = std::int64_t{y} - to.y;
      std::uint32_t expected = kUntouched;
      if (i >= 0 && i < to.width && j >= 0 && j < to.height)
        AreaAverage(source, to, from, static_cast<int>(i), static_cast<int>(j), &expected);
      ASSERT_EQ(destination.at(x, y), expected)
          << label << ": from " << from.x << "," << from.y << " " << from.width << "x"
          << from.height << " to " << to.x << "," << to.y << " " << to.width << "x" << to.height
          << " at " << x << "," << y;
    }
}

Canvas Random(int width, int height, std::mt19937& random) {
  Canvas c(width, height);
  for (auto& p : c.pixels) p = random();
  return c;
}

TEST(StretchCopy, EveryExtentMatchesTheAreaAverageExactly) {
  // Random colours, so that any rounding off by one shows; extents in both
  // directions, source rectangles reaching past the source surface, and a
  // destination rectangle clipped by its surface. The larger source has
  // destination pixels of up to 17 x 17 source pixels, and rows whose last
  // pixels lie at the end of the surface's memory.
  std::mt19937 random(7);
  const Canvas small = Random(23, 19, random);
  const Canvas large = Random(301, 203, random);
  struct Round {
    const Canvas& source;
    int trials, from_extent, to_extent;
  };
  for (const Round& round : {Round{small, 400, 40, 30}, Round{large, 60, 700, 90}}) {
    for (int trial = 0; trial < round.trials; ++trial) {
      auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
      };
      const Rect from{pick(-4, round.source.width - 3), pick(-4, round.source.height - 3),
                      pick(1, round.from_extent), pick(1, round.from_extent)};
      const Rect to{pick(-3, 3), pick(-3, 3), pick(1, round.to_extent), pick(1, round.to_extent)};
      ExpectTheAreaAverage(round.source, from, to, round.to_extent - 6, round.to_extent - 6,
                           "trial " + std::to_string(trial));
    }
  }
}

TEST(StretchCopy, WindowReductionsMatchTheAreaAverageExactly) {
  // The reductions a 512 x 512 window makes (by 1.5, 2 and 3) and its
  // enlargement by 2, nearby extents that share no divisor with 512, on
  // random pixels and on the extreme ones (every channel 0 or 255).
  std::mt19937 random(11);
  struct Shape {
    int from_width, from_height;
  };
  for (const Shape& shape :
       {Shape{768, 768}, Shape{1024, 1024}, Shape{1536, 1536}, Shape{1535, 1537}, Shape{769, 1023},
        Shape{256, 256}, Shape{341, 255}}) {
    Canvas source = Random(shape.from_width, shape.from_height, random);
    if (shape.from_width == 1536) {
      for (auto& p : source.pixels)
        p = (p & 1 ? 0xFF000000u : 0) | (p & 2 ? 0xFF0000u : 0) | (p & 4 ? 0xFF00u : 0) |
            (p & 8 ? 0xFFu : 0);
    }
    ExpectTheAreaAverage(source, {0, 0, shape.from_width, shape.from_height}, {0, 0, 512, 512}, 512,
                         512, std::to_string(shape.from_width));
  }
}

// A source rectangle and the destination rectangle it is stretched onto.
struct Stretch {
  Rect from, to;
};

TEST(StretchCopyRows, MatchesTheAreaAverageRowByRow) {
  // A source given a row at a time: equal extents, enlargements, the
  // reductions of a window, one-tap and many-tap ones, rectangles reaching
  // past the source and a clipped destination.
  std::mt19937 random(17);
  const Canvas source = Random(300, 200, random);
  const Stretch cases[] = {
      {{10, 5, 100, 80}, {0, 0, 100, 80}},     {{-3, -2, 60, 40}, {2, 1, 60, 40}},
      {{0, 0, 50, 40}, {0, 0, 100, 80}},       {{0, 0, 51, 37}, {-5, 3, 140, 100}},
      {{0, 0, 300, 200}, {0, 0, 150, 100}},    {{7, 3, 283, 191}, {0, 0, 128, 120}},
      {{-20, -10, 340, 230}, {1, 1, 97, 103}}, {{0, 0, 300, 200}, {0, 0, 31, 29}},
  };
  for (const Stretch& c : cases) ExpectTheAreaAverage(source, c.from, c.to, 160, 130, "rows", true);
}

TEST(StretchCopy, WeightsAtTheLimitsOfTheFastArithmetic) {
  // The weights of one axis are lengths in 1/to of a source pixel; with no
  // common divisor a destination pixel's weights add up to `from` along
  // each axis, so from.width * from.height is the total of a pixel. The
  // cases put it just inside and just outside 2^12 and 2^40, and single
  // weights at 32767 and 32768 (enlargements where one source pixel
  // covers a whole destination pixel); the destination surface shows the
  // first pixels only.
  std::mt19937 random(13);
  const Canvas source = Random(70, 70, random);
  const Stretch cases[] = {
      {{0, 0, 64, 64}, {0, 0, 63, 63}},                      // total 4096
      {{3, 2, 65, 63}, {0, 0, 64, 62}},                      // 4095
      {{0, 0, 64, 65}, {0, 0, 63, 64}},                      // 4160
      {{0, 0, 1048577, 1048575}, {0, 0, 2097155, 2097151}},  // 2^40 - 1
      {{0, 0, 1048577, 1048577}, {0, 0, 2097155, 2097155}},  // 2^40 + 2^21 + 1
      {{1, 0, 32767, 3}, {0, 0, 65535, 7}},                  // weights up to 32767
      {{1, 0, 32768, 3}, {0, 0, 65537, 7}},                  // up to 32768
  };
  for (const Stretch& c : cases) {
    ExpectTheAreaAverage(source, c.from, c.to, 40, 40, "limits");
  }
}

}  // namespace
}  // namespace quilt::platform
