#include "platform/blit.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quilt::platform {
namespace {

// The source pixels under each destination pixel along one axis: for
// destination index i (of the clipped range), taps[first[i] .. first[i+1])
// are the source indices with their weights.
struct Tap {
  int source;
  double weight;
};

struct AxisTaps {
  int begin = 0;  // first destination index drawn (into the destination surface)
  int end = 0;    // one past the last
  std::vector<int> first;
  std::vector<Tap> taps;
  bool single = true;  // every destination pixel takes exactly one source pixel
};

// Destination pixels to..to+dw-1 on a surface of `limit` pixels, from source
// pixels from..from+sw-1 on a surface of `source_limit` pixels.
AxisTaps MakeTaps(int to, int dw, int limit, int from, int sw, int source_limit) {
  AxisTaps axis;
  const std::int64_t begin = std::max<std::int64_t>(0, -static_cast<std::int64_t>(to));
  const std::int64_t end =
      std::min<std::int64_t>(dw, static_cast<std::int64_t>(limit) - static_cast<std::int64_t>(to));
  if (begin >= end) return axis;
  axis.begin = static_cast<int>(begin);
  axis.end = static_cast<int>(end);
  axis.first.reserve(static_cast<std::size_t>(end - begin) + 1);
  // Indices relative to the source rectangle that lie inside the source surface.
  const std::int64_t inside_low = std::max<std::int64_t>(0, -static_cast<std::int64_t>(from));
  const std::int64_t inside_high = std::min<std::int64_t>(
      sw, static_cast<std::int64_t>(source_limit) - static_cast<std::int64_t>(from));
  for (std::int64_t i = begin; i < end; ++i) {
    axis.first.push_back(static_cast<int>(axis.taps.size()));
    // The box [i*sw, (i+1)*sw) in units of 1/dw of a source pixel.
    const std::int64_t box_low = i * sw;
    const std::int64_t box_high = box_low + sw;
    const std::int64_t k_low = std::max(box_low / dw, inside_low);
    const std::int64_t k_high = std::min((box_high + dw - 1) / dw, inside_high);
    const std::size_t before = axis.taps.size();
    for (std::int64_t k = k_low; k < k_high; ++k) {
      const std::int64_t covered = std::min(box_high, (k + 1) * dw) - std::max(box_low, k * dw);
      if (covered > 0) {
        axis.taps.push_back({static_cast<int>(from + k), static_cast<double>(covered)});
      }
    }
    if (axis.taps.size() - before != 1) axis.single = false;
  }
  axis.first.push_back(static_cast<int>(axis.taps.size()));
  return axis;
}

// One axis of the area filter with the same number of taps for every
// destination pixel: the taps of AxisTaps, padded with weight 0 (at a source
// pixel that exists), so that the loops over them run alike everywhere.
struct EvenTaps {
  int count = 0;            // taps per destination pixel
  std::vector<int> source;  // count per destination pixel
  std::vector<std::uint64_t> weight;
  std::vector<std::uint64_t> total;  // the weights' sum; 0: no source pixel
};

EvenTaps Even(const AxisTaps& axis) {
  EvenTaps even;
  const std::size_t pixels = axis.first.size() - 1;
  for (std::size_t i = 0; i < pixels; ++i)
    even.count = std::max(even.count, axis.first[i + 1] - axis.first[i]);
  const std::size_t count = static_cast<std::size_t>(even.count);
  even.source.assign(pixels * count, axis.taps.empty() ? 0 : axis.taps.front().source);
  even.weight.assign(pixels * count, 0);
  even.total.assign(pixels, 0);
  for (std::size_t i = 0; i < pixels; ++i) {
    for (int t = axis.first[i]; t < axis.first[i + 1]; ++t) {
      const Tap& tap = axis.taps[static_cast<std::size_t>(t)];
      const std::size_t slot = i * count + static_cast<std::size_t>(t - axis.first[i]);
      even.source[slot] = tap.source;
      even.weight[slot] = static_cast<std::uint64_t>(tap.weight);
      even.total[i] += static_cast<std::uint64_t>(tap.weight);
    }
    // The padding repeats the last tap's pixel, so that it brings no other one in.
    for (std::size_t t = static_cast<std::size_t>(axis.first[i + 1] - axis.first[i]);
         t < count && axis.first[i + 1] > axis.first[i]; ++t) {
      even.source[i * count + t] =
          axis.taps[static_cast<std::size_t>(axis.first[i + 1] - 1)].source;
    }
  }
  return even;
}

// The general loop's pixel, (uint32_t)(double(sum) / total + 0.5), without
// a division. For whole numbers sum <= 255 * total with total < 2^44 that is
// floor((2 sum + total) / (2 total)): the exact quotient plus one half lies
// an integer, or at least 1 / (2 total) > 2^-45 away from one, while the two
// roundings of the double expression move it by at most 2^-46 each below
// 256. `reciprocal` is 1 / (2 total); the product is off by at most one,
// which the integer test puts right.
std::uint32_t Rounded(std::uint64_t sum, std::uint64_t total, double reciprocal) {
  const std::uint64_t n = 2 * sum + total;
  const std::uint64_t d = 2 * total;
  auto q = static_cast<std::uint64_t>(static_cast<double>(n) * reciprocal);
  if (q * d > n) {
    --q;
  } else if ((q + 1) * d <= n) {
    ++q;
  }
  return static_cast<std::uint32_t>(q);
}

// The area filter in integers. Each source row is summed across once: per
// destination column and channel, the weighted sum of its source pixels (it
// stays below 255 * from.width, under 2^31). Each destination row then
// weights the sums of its source rows down the column. The sums are the
// exact sums of the general loop, and the quotient and its rounding are its
// double arithmetic, so every pixel comes out the same.
void StretchRows(const Surface& destination, Rect to, const Surface& source, const AxisTaps& xs,
                 const AxisTaps& ys) {
  const EvenTaps across = Even(xs);
  const EvenTaps down = Even(ys);
  if (across.count == 0 || down.count == 0) return;
  const std::size_t columns = across.total.size();
  const std::size_t kx = static_cast<std::size_t>(across.count);
  const std::size_t ky = static_cast<std::size_t>(down.count);
  // The across sums of the last ky + 1 source rows, four channels of 32 bits
  // per destination column, by source row modulo the ring. A destination
  // row's taps are ky or fewer consecutive rows (the padding repeats the
  // last), so they never push one another out.
  const std::size_t ring = ky + 1;
  std::vector<std::uint32_t> sums(ring * columns * 4);
  std::vector<int> held(ring, -1);
#if defined(__SSE2__)
  // Two taps a step with 16-bit weights, where the weights fit: each channel
  // of two pixels times its weight, added in one instruction.
  const bool pairs = std::all_of(across.weight.begin(), across.weight.end(),
                                 [](std::uint64_t w) { return w < 32768; });
#endif
  auto row_sums = [&](int row) -> const std::uint32_t* {
    const std::size_t slot = static_cast<std::size_t>(row) % ring;
    std::uint32_t* out = &sums[slot * columns * 4];
    if (held[slot] == row) return out;
    held[slot] = row;
    const std::uint32_t* in = source.Row(row);
    const int* taps = across.source.data();
    const std::uint64_t* weights = across.weight.data();
#if defined(__SSE2__)
    if (pairs) {
      const __m128i zero = _mm_setzero_si128();
      for (std::size_t j = 0; j < columns; ++j, taps += kx, weights += kx) {
        __m128i sum = zero;
        for (std::size_t b = 0; b < kx; b += 2) {
          const bool two = b + 1 < kx;
          const auto first = static_cast<int>(in[taps[b]]);
          const auto second = static_cast<int>(two ? in[taps[b + 1]] : 0);
          const auto w0 = static_cast<int>(weights[b]);
          const auto w1 = two ? static_cast<int>(weights[b + 1]) : 0;
          const __m128i both = _mm_unpacklo_epi8(
              _mm_unpacklo_epi8(_mm_cvtsi32_si128(first), _mm_cvtsi32_si128(second)), zero);
          sum = _mm_add_epi32(sum, _mm_madd_epi16(both, _mm_set1_epi32(w0 | (w1 << 16))));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * j), sum);
      }
      return out;
    }
#endif
    for (std::size_t j = 0; j < columns; ++j, taps += kx, weights += kx) {
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (std::size_t b = 0; b < kx; ++b) {
        const std::uint32_t pixel = in[taps[b]];
        const auto w = static_cast<std::uint32_t>(weights[b]);
        for (int c = 0; c < 4; ++c) sum[c] += w * ((pixel >> (8 * c)) & 0xFFu);
      }
      std::copy(sum, sum + 4, out + 4 * j);
    }
    return out;
  };
  std::vector<const std::uint32_t*> rows(ky);
  std::uint64_t last_total = 0;
  double reciprocal = 0;
  for (std::size_t i = 0; i < down.total.size(); ++i) {
    if (down.total[i] == 0) continue;
    for (std::size_t a = 0; a < ky; ++a) rows[a] = row_sums(down.source[i * ky + a]);
    const std::uint64_t* wy = &down.weight[i * ky];
    std::uint32_t* out = destination.Row(to.y + ys.begin + static_cast<int>(i)) + to.x + xs.begin;
    for (std::size_t j = 0; j < columns; ++j) {
      if (across.total[j] == 0) continue;
      std::uint64_t sum[4] = {0, 0, 0, 0};
#if defined(__SSE2__)
      // Channels 0 and 2, and 1 and 3, as 64-bit lanes of 32 x 32-bit products.
      __m128i even = _mm_setzero_si128();
      __m128i odd = _mm_setzero_si128();
      for (std::size_t a = 0; a < ky; ++a) {
        const __m128i across_sums =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[a] + 4 * j));
        const __m128i w = _mm_set1_epi32(static_cast<int>(wy[a]));
        even = _mm_add_epi64(even, _mm_mul_epu32(across_sums, w));
        odd = _mm_add_epi64(odd, _mm_mul_epu32(_mm_srli_epi64(across_sums, 32), w));
      }
      std::uint64_t lanes[4];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), even);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 2), odd);
      sum[0] = lanes[0];
      sum[2] = lanes[1];
      sum[1] = lanes[2];
      sum[3] = lanes[3];
#else
      for (std::size_t a = 0; a < ky; ++a) {
        for (int c = 0; c < 4; ++c) sum[c] += wy[a] * rows[a][4 * j + static_cast<std::size_t>(c)];
      }
#endif
      const std::uint64_t total = down.total[i] * across.total[j];
      if (total != last_total) {
        last_total = total;
        reciprocal = 1.0 / static_cast<double>(2 * total);
      }
      std::uint32_t pixel = 0;
      for (int c = 0; c < 4; ++c) pixel |= Rounded(sum[c], total, reciprocal) << (8 * c);
      out[j] = pixel;
    }
  }
}

}  // namespace

void BlockCopy(const Surface& destination, int x, int y, int width, int height,
               const Surface& source, int source_x, int source_y) {
  if (width <= 0 || height <= 0) return;
  // Clip in 64 bits: the corners may lie anywhere in the 32-bit range.
  std::int64_t dx = x, dy = y, sx = source_x, sy = source_y, w = width, h = height;
  auto clip_low = [](std::int64_t& a, std::int64_t& b, std::int64_t& extent) {
    const std::int64_t shift = std::max<std::int64_t>({0, -a, -b});
    a += shift;
    b += shift;
    extent -= shift;
  };
  clip_low(dx, sx, w);
  clip_low(dy, sy, h);
  w = std::min({w, destination.width - dx, source.width - sx});
  h = std::min({h, destination.height - dy, source.height - sy});
  if (w <= 0 || h <= 0) return;
  for (std::int64_t row = 0; row < h; ++row) {
    std::memmove(destination.Row(static_cast<int>(dy + row)) + dx,
                 source.Row(static_cast<int>(sy + row)) + sx,
                 static_cast<std::size_t>(w) * sizeof(std::uint32_t));
  }
}

void StretchCopy(const Surface& destination, Rect to, const Surface& source, Rect from) {
  if (to.width <= 0 || to.height <= 0 || from.width <= 0 || from.height <= 0) return;
  if (to.width == from.width && to.height == from.height) {
    BlockCopy(destination, to.x, to.y, to.width, to.height, source, from.x, from.y);
    return;
  }
  const AxisTaps xs = MakeTaps(to.x, to.width, destination.width, from.x, from.width, source.width);
  const AxisTaps ys =
      MakeTaps(to.y, to.height, destination.height, from.y, from.height, source.height);
  if (xs.begin >= xs.end || ys.begin >= ys.end) return;

  if (xs.single && ys.single) {
    // Every destination pixel shows one source pixel: a plain look-up.
    for (int i = ys.begin; i < ys.end; ++i) {
      const std::uint32_t* in = source.Row(ys.taps[static_cast<std::size_t>(i - ys.begin)].source);
      std::uint32_t* out = destination.Row(to.y + i);
      for (int j = xs.begin; j < xs.end; ++j) {
        out[to.x + j] = in[xs.taps[static_cast<std::size_t>(j - xs.begin)].source];
      }
    }
    return;
  }

  // Every weight is a whole number (a length in 1/extent of a source pixel),
  // so the sums below are whole numbers too. While they stay below 2^53 the
  // doubles hold them exactly, whatever the order of the additions: then
  // integer sums, taken row by row, give the very same quotients, faster.
  const std::uint64_t extent =
      static_cast<std::uint64_t>(from.width) * static_cast<std::uint64_t>(from.height);
  if (from.width < (1 << 23) && extent < (std::uint64_t{1} << 44)) {
    StretchRows(destination, to, source, xs, ys);
    return;
  }

  for (int i = ys.begin; i < ys.end; ++i) {
    const int y_first = ys.first[static_cast<std::size_t>(i - ys.begin)];
    const int y_last = ys.first[static_cast<std::size_t>(i - ys.begin) + 1];
    if (y_first == y_last) continue;
    std::uint32_t* out = destination.Row(to.y + i);
    for (int j = xs.begin; j < xs.end; ++j) {
      const int x_first = xs.first[static_cast<std::size_t>(j - xs.begin)];
      const int x_last = xs.first[static_cast<std::size_t>(j - xs.begin) + 1];
      if (x_first == x_last) continue;
      double sum[4] = {0, 0, 0, 0};
      double total = 0;
      for (int a = y_first; a < y_last; ++a) {
        const Tap& ty = ys.taps[static_cast<std::size_t>(a)];
        const std::uint32_t* in = source.Row(ty.source);
        for (int b = x_first; b < x_last; ++b) {
          const Tap& tx = xs.taps[static_cast<std::size_t>(b)];
          const double weight = ty.weight * tx.weight;
          const std::uint32_t pixel = in[tx.source];
          sum[0] += weight * static_cast<double>(pixel & 0xFFu);
          sum[1] += weight * static_cast<double>((pixel >> 8) & 0xFFu);
          sum[2] += weight * static_cast<double>((pixel >> 16) & 0xFFu);
          sum[3] += weight * static_cast<double>(pixel >> 24);
          total += weight;
        }
      }
      std::uint32_t pixel = 0;
      for (int c = 0; c < 4; ++c) {
        const auto value = static_cast<std::uint32_t>(sum[c] / total + 0.5);
        pixel |= std::min<std::uint32_t>(value, 255u) << (8 * c);
      }
      out[to.x + j] = pixel;
    }
  }
}

}  // namespace quilt::platform
