#include <algorithm>
#include <cstring>
#include <numeric>
#include <type_traits>
#include <vector>

#include "platform/blit_filter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// 256-bit variants of the hot loops, chosen at run time where the processor
// has AVX2 and FMA: the same integer and IEEE operations lane for lane, so
// the same pixels (a fused multiply-add only adds up whole products and
// quarters that each step holds exactly, as the note on kSingleTotal has it,
// where rounding once or twice gives the same sum).
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define QUILT_BLIT_WIDE 1
#include <immintrin.h>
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
// pixel that exists), so that the loops over them run alike everywhere. The
// weights are divided by their greatest common divisor: every quotient below
// is a ratio of sums of weights, so it stays the same, and the sums stay
// small enough for the narrow arithmetic more often.
struct EvenTaps {
  int count = 0;            // taps per destination pixel
  std::vector<int> source;  // count per destination pixel
  std::vector<std::uint64_t> weight;
  std::vector<std::uint64_t> total;  // the weights' sum; 0: no source pixel
  std::uint64_t largest = 0;         // the largest total
};

EvenTaps Even(const AxisTaps& axis) {
  EvenTaps even;
  const std::size_t pixels = axis.first.size() - 1;
  for (std::size_t i = 0; i < pixels; ++i)
    even.count = std::max(even.count, axis.first[i + 1] - axis.first[i]);
  std::uint64_t divisor = 0;
  // Once 1, the divisor stays 1: the rest of the taps need no gcd.
  for (std::size_t t = 0; t < axis.taps.size() && divisor != 1; ++t)
    divisor = std::gcd(divisor, static_cast<std::uint64_t>(axis.taps[t].weight));
  const std::size_t count = static_cast<std::size_t>(even.count);
  even.source.assign(pixels * count, axis.taps.empty() ? 0 : axis.taps.front().source);
  even.weight.assign(pixels * count, 0);
  even.total.assign(pixels, 0);
  for (std::size_t i = 0; i < pixels; ++i) {
    for (int t = axis.first[i]; t < axis.first[i + 1]; ++t) {
      const Tap& tap = axis.taps[static_cast<std::size_t>(t)];
      const std::size_t slot = i * count + static_cast<std::size_t>(t - axis.first[i]);
      even.source[slot] = tap.source;
      const auto weight = static_cast<std::uint64_t>(tap.weight);
      even.weight[slot] = divisor == 1 ? weight : weight / divisor;
      even.total[i] += even.weight[slot];
    }
    even.largest = std::max(even.largest, even.total[i]);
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

#if defined(__SSE2__)
// The same quotient in floating point without a correction:
// floor((2 sum + total) / (2 total)) = trunc((sum + total / 2 + 1/4) / total),
// as 4 sum + 2 total + 1 is odd and so never a multiple of 4 total: the
// exact quotient lies at least 1 / (4 total) away from a whole number.
// (sum + total / 2 + 1/4) * fl(1 / total), rounded once more, is off it by
// less than 256 * 2 eps: with single precision (eps = 2^-24) that is below
// 1 / (4 total) for total <= 2^12, with double precision for total < 2^40.
// The operands are exact: the sums are whole numbers below 2^20 (2^48), and
// with the quarter below 2^22 (2^51).
constexpr std::uint64_t kSingleTotal = std::uint64_t{1} << 12;
constexpr std::uint64_t kDoubleTotal = std::uint64_t{1} << 40;

// The across sums of one source row with 16-bit weights. A destination
// column's taps are consecutive source pixels from its first, so one load
// brings two or four of them, and the weights past its taps are 0. Columns
// whose loads would reach past the end of the row take the scalar loop.
struct AcrossLoads {
  std::size_t width = 0;   // pixels per load: 2, or 4 in `groups` loads
  std::size_t groups = 0;  // loads per column
  std::size_t loaded = 0;  // columns [0, loaded) take the loads
  std::vector<int> first;  // a column's first source pixel
  // Per column and load, four 32-bit lanes of two 16-bit weights each:
  // (w0, w1) for two pixels; (w0, w2) then (w1, w3) for four.
  std::vector<std::int32_t> weights;
};

AcrossLoads LoadsOf(const EvenTaps& across, int row_width) {
  AcrossLoads loads;
  const std::size_t kx = static_cast<std::size_t>(across.count);
  const std::size_t columns = across.total.size();
  loads.width = kx <= 2 ? 2 : 4;
  loads.groups = (kx + loads.width - 1) / loads.width;
  const std::size_t span = loads.width * loads.groups;
  const std::size_t vectors = loads.width == 2 ? 1 : 2;
  loads.first.resize(columns);
  loads.weights.assign(columns * loads.groups * vectors * 4, 0);
  auto weight = [&](std::size_t j, std::size_t t) {
    return t < kx ? static_cast<std::int32_t>(across.weight[j * kx + t]) : 0;
  };
  for (std::size_t j = 0; j < columns; ++j) {
    loads.first[j] = across.source[j * kx];
    for (std::size_t g = 0; g < loads.groups; ++g) {
      std::int32_t* lanes = &loads.weights[((j * loads.groups + g) * vectors) * 4];
      const std::size_t t = g * loads.width;
      for (std::size_t v = 0; v < vectors; ++v) {
        const std::int32_t pair = loads.width == 2 ? weight(j, t) | weight(j, t + 1) << 16
                                                   : weight(j, t + v) | weight(j, t + v + 2) << 16;
        std::fill(lanes + 4 * v, lanes + 4 * v + 4, pair);
      }
    }
  }
  // The first pixels never decrease, so the columns whose loads stay inside
  // the row come first.
  while (loads.loaded < columns && static_cast<std::size_t>(loads.first[loads.loaded]) + span <=
                                       static_cast<std::size_t>(row_width)) {
    ++loads.loaded;
  }
  return loads;
}

// Channel c of four consecutive pixels times the weights of their taps,
// added: (w0, w2) and (w1, w3) at `w`.
inline __m128i FourTaps(const std::uint32_t* pixels, const std::int32_t* w) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels));
  const __m128i low = _mm_unpacklo_epi8(v, zero);   // p0, p1
  const __m128i high = _mm_unpackhi_epi8(v, zero);  // p2, p3
  // p0c0 p2c0 p0c1 p2c1 ... and p1c0 p3c0 p1c1 p3c1 ...
  const __m128i even = _mm_unpacklo_epi16(low, high);
  const __m128i odd = _mm_unpackhi_epi16(low, high);
  return _mm_add_epi32(
      _mm_madd_epi16(even, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w))),
      _mm_madd_epi16(odd, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4))));
}

void AcrossRow(const std::uint32_t* in, const AcrossLoads& loads, std::int32_t* out) {
  const std::int32_t* w = loads.weights.data();
  const int* first = loads.first.data();
  if (loads.width == 2) {
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t j = 0; j < loads.loaded; ++j, w += 4) {
      const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + first[j]));
      // Channel c of the two pixels side by side: p0c0 p1c0 p0c1 p1c1 ...
      const __m128i pairs = _mm_unpacklo_epi8(_mm_unpacklo_epi8(v, _mm_srli_si128(v, 4)), zero);
      const __m128i weights = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * j), _mm_madd_epi16(pairs, weights));
    }
    return;
  }
  if (loads.groups == 1) {
    for (std::size_t j = 0; j < loads.loaded; ++j, w += 8) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * j), FourTaps(in + first[j], w));
    }
    return;
  }
  for (std::size_t j = 0; j < loads.loaded; ++j) {
    __m128i sum = _mm_setzero_si128();
    const std::uint32_t* pixels = in + first[j];
    for (std::size_t g = 0; g < loads.groups; ++g, pixels += 4, w += 8) {
      sum = _mm_add_epi32(sum, FourTaps(pixels, w));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * j), sum);
  }
}

// Four pixels of four 32-bit channels (each 0..255) packed into bytes.
inline void StoreFour(std::uint32_t* out, __m128i p0, __m128i p1, __m128i p2, __m128i p3) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_packus_epi16(_mm_packs_epi32(p0, p1), _mm_packs_epi32(p2, p3)));
}

inline void StoreOne(std::uint32_t* out, __m128i p) {
  const __m128i packed = _mm_packs_epi32(p, p);
  *out = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(packed, packed)));
}

// The vector of a precision, and one value in all its lanes.
template <typename T>
struct LanesOf;
template <>
struct LanesOf<float> {
  using Type = __m128;
  static __m128 Broadcast(float value) { return _mm_set1_ps(value); }
};
template <>
struct LanesOf<double> {
  using Type = __m128d;
  static __m128d Broadcast(double value) { return _mm_set1_pd(value); }
};

// Columns [begin, end) of a destination row: per column, the across sums
// of its ky source rows (`rows`) weighted by `wy` and added to `half`, times
// `reciprocal`, truncated (the note on kSingleTotal); `half` and
// `reciprocal` hold four lanes per column in single precision, two in
// double. K is ky where the caller knows it, so that the rows and weights
// stay in registers; 0 for any other ky.
template <typename T, std::size_t K>
void DownRow(std::uint32_t* out, std::size_t begin, std::size_t end,
             const std::int32_t* const* rows, const T* wy, std::size_t ky, const T* half,
             const T* reciprocal) {
  constexpr bool kSingle = std::is_same_v<T, float>;
  using Lanes = typename LanesOf<T>::Type;
  constexpr std::size_t kHeld = K == 0 ? 1 : K;
  const std::int32_t* held_rows[kHeld] = {};
  Lanes held_weights[kHeld] = {};
  if constexpr (K != 0) {
    for (std::size_t a = 0; a < K; ++a) {
      held_rows[a] = rows[a];
      held_weights[a] = LanesOf<T>::Broadcast(wy[a]);
    }
  }
  const std::size_t count = K == 0 ? ky : K;
  auto across = [&](std::size_t a, std::size_t j) {
    const std::int32_t* row = K == 0 ? rows[a] : held_rows[a];
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * j));
  };
  auto pixel = [&](std::size_t j) {
    if constexpr (kSingle) {
      __m128 sum = _mm_loadu_ps(half + 4 * j);
      for (std::size_t a = 0; a < count; ++a) {
        const __m128 w = K == 0 ? _mm_set1_ps(wy[a]) : held_weights[a];
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_cvtepi32_ps(across(a, j)), w));
      }
      return _mm_cvttps_epi32(_mm_mul_ps(sum, _mm_loadu_ps(reciprocal + 4 * j)));
    } else {
      __m128d low = _mm_loadu_pd(half + 2 * j);  // channels 0, 1
      __m128d high = low;                        // channels 2, 3
      for (std::size_t a = 0; a < count; ++a) {
        const __m128d w = K == 0 ? _mm_set1_pd(wy[a]) : held_weights[a];
        const __m128i sums = across(a, j);
        low = _mm_add_pd(low, _mm_mul_pd(_mm_cvtepi32_pd(sums), w));
        high = _mm_add_pd(high, _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(sums, 0xEE)), w));
      }
      const __m128d r = _mm_loadu_pd(reciprocal + 2 * j);
      return _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_mul_pd(low, r)),
                                _mm_cvttpd_epi32(_mm_mul_pd(high, r)));
    }
  };
  std::size_t j = begin;
  for (; j + 4 <= end; j += 4)
    StoreFour(out + j, pixel(j), pixel(j + 1), pixel(j + 2), pixel(j + 3));
  for (; j < end; ++j) StoreOne(out + j, pixel(j));
}

template <typename T>
void DownRowOfAnyHeight(std::uint32_t* out, std::size_t begin, std::size_t end,
                        const std::int32_t* const* rows, const T* wy, std::size_t ky, const T* half,
                        const T* reciprocal) {
  switch (ky) {
    case 1:
      return DownRow<T, 1>(out, begin, end, rows, wy, ky, half, reciprocal);
    case 2:
      return DownRow<T, 2>(out, begin, end, rows, wy, ky, half, reciprocal);
    case 3:
      return DownRow<T, 3>(out, begin, end, rows, wy, ky, half, reciprocal);
    case 4:
      return DownRow<T, 4>(out, begin, end, rows, wy, ky, half, reciprocal);
    default:
      return DownRow<T, 0>(out, begin, end, rows, wy, ky, half, reciprocal);
  }
}

#if defined(QUILT_BLIT_WIDE)
bool HasWide() {
  static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return wide;
}

// AcrossRow two columns at a time, for loads of 2 pixels or one load of 4;
// false (nothing done) for the others.
__attribute__((target("avx2"))) bool AcrossRowWide(const std::uint32_t* in,
                                                   const AcrossLoads& loads, std::int32_t* out) {
  const std::int32_t* w = loads.weights.data();
  const int* first = loads.first.data();
  const __m256i zero = _mm256_setzero_si256();
  std::size_t j = 0;
  if (loads.width == 2) {
    for (; j + 2 <= loads.loaded; j += 2) {
      const __m256i v =
          _mm256_set_m128i(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + first[j + 1])),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + first[j])));
      const __m256i pairs =
          _mm256_unpacklo_epi8(_mm256_unpacklo_epi8(v, _mm256_srli_si256(v, 4)), zero);
      const __m256i weights = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 4 * j));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * j),
                          _mm256_madd_epi16(pairs, weights));
    }
    if (j < loads.loaded) {
      const __m128i z = _mm_setzero_si128();
      const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + first[j]));
      const __m128i pairs = _mm_unpacklo_epi8(_mm_unpacklo_epi8(v, _mm_srli_si128(v, 4)), z);
      _mm_storeu_si128(
          reinterpret_cast<__m128i*>(out + 4 * j),
          _mm_madd_epi16(pairs, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4 * j))));
    }
    return true;
  }
  if (loads.groups != 1) return false;
  for (; j + 2 <= loads.loaded; j += 2) {
    const __m256i v =
        _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + first[j + 1])),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + first[j])));
    const __m256i low = _mm256_unpacklo_epi8(v, zero);
    const __m256i high = _mm256_unpackhi_epi8(v, zero);
    const __m256i even = _mm256_unpacklo_epi16(low, high);
    const __m256i odd = _mm256_unpackhi_epi16(low, high);
    // Column j's (w0, w2) and (w1, w3), then column j + 1's.
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8 * j));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8 * j + 8));
    const __m256i sum =
        _mm256_add_epi32(_mm256_madd_epi16(even, _mm256_permute2x128_si256(a, b, 0x20)),
                         _mm256_madd_epi16(odd, _mm256_permute2x128_si256(a, b, 0x31)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * j), sum);
  }
  if (j < loads.loaded)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * j), FourTaps(in + first[j], w + 8 * j));
  return true;
}

// DownRow in double precision, the four channels of a column in one vector.
template <std::size_t K>
__attribute__((target("avx2,fma"))) void DownRowDoubleWide(
    std::uint32_t* out, std::size_t begin, std::size_t end, const std::int32_t* const* rows,
    const double* wy, std::size_t ky, const double* half, const double* reciprocal) {
  constexpr std::size_t kHeld = K == 0 ? 1 : K;
  const std::int32_t* held_rows[kHeld] = {};
  __m256d held_weights[kHeld] = {};
  for (std::size_t a = 0; a < K; ++a) {
    held_rows[a] = rows[a];
    held_weights[a] = _mm256_set1_pd(wy[a]);
  }
  const std::size_t count = K == 0 ? ky : K;
  __m128i p[4];
  std::size_t j = begin;
  while (j < end) {
    const std::size_t n = std::min<std::size_t>(4, end - j);
    for (std::size_t q = 0; q < n; ++q) {
      const std::size_t c = j + q;
      __m256d sum = _mm256_set1_pd(half[2 * c]);
      for (std::size_t a = 0; a < count; ++a) {
        const std::int32_t* row = K == 0 ? rows[a] : held_rows[a];
        const __m256d w = K == 0 ? _mm256_set1_pd(wy[a]) : held_weights[a];
        const __m128i sums = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * c));
        sum = _mm256_fmadd_pd(_mm256_cvtepi32_pd(sums), w, sum);
      }
      p[q] = _mm256_cvttpd_epi32(_mm256_mul_pd(sum, _mm256_set1_pd(reciprocal[2 * c])));
    }
    if (n == 4) {
      StoreFour(out + j, p[0], p[1], p[2], p[3]);
    } else {
      for (std::size_t q = 0; q < n; ++q) StoreOne(out + j + q, p[q]);
    }
    j += n;
  }
}

// DownRow in single precision, two columns in one vector.
template <std::size_t K>
__attribute__((target("avx2,fma"))) void DownRowSingleWide(
    std::uint32_t* out, std::size_t begin, std::size_t end, const std::int32_t* const* rows,
    const float* wy, std::size_t ky, const float* half, const float* reciprocal) {
  constexpr std::size_t kHeld = K == 0 ? 1 : K;
  const std::int32_t* held_rows[kHeld] = {};
  __m256 held_weights[kHeld] = {};
  for (std::size_t a = 0; a < K; ++a) {
    held_rows[a] = rows[a];
    held_weights[a] = _mm256_set1_ps(wy[a]);
  }
  const std::size_t count = K == 0 ? ky : K;
  std::size_t j = begin;
  for (; j + 4 <= end; j += 4) {
    __m256i two[2];
    for (std::size_t q = 0; q < 2; ++q) {
      const std::size_t c = j + 2 * q;
      __m256 sum = _mm256_loadu_ps(half + 4 * c);
      for (std::size_t a = 0; a < count; ++a) {
        const std::int32_t* row = K == 0 ? rows[a] : held_rows[a];
        const __m256 w = K == 0 ? _mm256_set1_ps(wy[a]) : held_weights[a];
        const __m256i sums = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4 * c));
        sum = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums), w, sum);
      }
      two[q] = _mm256_cvttps_epi32(_mm256_mul_ps(sum, _mm256_loadu_ps(reciprocal + 4 * c)));
    }
    StoreFour(out + j, _mm256_castsi256_si128(two[0]), _mm256_extracti128_si256(two[0], 1),
              _mm256_castsi256_si128(two[1]), _mm256_extracti128_si256(two[1], 1));
  }
  if (j < end) DownRowOfAnyHeight<float>(out, j, end, rows, wy, ky, half, reciprocal);
}

// The wide DownRow of a precision, for K rows (0: any number).
template <typename T, std::size_t K>
void DownRowWideOf(std::uint32_t* out, std::size_t begin, std::size_t end,
                   const std::int32_t* const* rows, const T* wy, std::size_t ky, const T* half,
                   const T* reciprocal) {
  if constexpr (std::is_same_v<T, float>) {
    DownRowSingleWide<K>(out, begin, end, rows, wy, ky, half, reciprocal);
  } else {
    DownRowDoubleWide<K>(out, begin, end, rows, wy, ky, half, reciprocal);
  }
}

template <typename T>
void DownRowWide(std::uint32_t* out, std::size_t begin, std::size_t end,
                 const std::int32_t* const* rows, const T* wy, std::size_t ky, const T* half,
                 const T* reciprocal) {
  switch (ky) {
    case 2:
      return DownRowWideOf<T, 2>(out, begin, end, rows, wy, ky, half, reciprocal);
    case 3:
      return DownRowWideOf<T, 3>(out, begin, end, rows, wy, ky, half, reciprocal);
    case 4:
      return DownRowWideOf<T, 4>(out, begin, end, rows, wy, ky, half, reciprocal);
    default:
      return DownRowWideOf<T, 0>(out, begin, end, rows, wy, ky, half, reciprocal);
  }
}
#endif
#endif

// The area filter in integers. Each source row is summed across once: per
// destination column and channel, the weighted sum of its source pixels (it
// stays below 255 * from.width, under 2^31). Each destination row then
// weights the sums of its source rows down the column. The sums are the
// exact sums of the general loop (over weights divided by their common
// divisor), and the quotient, rounded as Rounded or the note on kSingleTotal
// has it, is that of its double arithmetic, so every pixel comes out the
// same.
template <typename Rows>
void StretchRows(const Surface& destination, Rect to, int source_width, const Rows& source_row,
                 const AxisTaps& xs, const AxisTaps& ys) {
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
  std::vector<std::int32_t> sums(ring * columns * 4);
  std::vector<int> held(ring, -1);
#if defined(__SSE2__)
  // 16-bit weights, where they fit: each channel of two pixels times its
  // weight, added in one instruction.
  const bool pairs = std::all_of(across.weight.begin(), across.weight.end(),
                                 [](std::uint64_t w) { return w < 32768; });
  const AcrossLoads loads = pairs ? LoadsOf(across, source_width) : AcrossLoads{};
#endif
#if defined(QUILT_BLIT_WIDE)
  const bool wide = HasWide();
#endif
  auto row_sums = [&](int row) -> const std::int32_t* {
    const std::size_t slot = static_cast<std::size_t>(row) % ring;
    std::int32_t* out = &sums[slot * columns * 4];
    if (held[slot] == row) return out;
    held[slot] = row;
    const std::uint32_t* in = source_row(row);
    std::size_t j = 0;
#if defined(__SSE2__)
    if (pairs) {
#if defined(QUILT_BLIT_WIDE)
      if (!wide || !AcrossRowWide(in, loads, out)) AcrossRow(in, loads, out);
#else
      AcrossRow(in, loads, out);
#endif
      j = loads.loaded;
    }
#endif
    const int* taps = &across.source[j * kx];
    const std::uint64_t* weights = &across.weight[j * kx];
    for (; j < columns; ++j, taps += kx, weights += kx) {
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (std::size_t b = 0; b < kx; ++b) {
        const std::uint32_t pixel = in[taps[b]];
        const auto w = static_cast<std::uint32_t>(weights[b]);
        for (int c = 0; c < 4; ++c) sum[c] += w * ((pixel >> (8 * c)) & 0xFFu);
      }
      for (int c = 0; c < 4; ++c)
        out[4 * j + static_cast<std::size_t>(c)] = static_cast<std::int32_t>(sum[c]);
    }
    return out;
  };
  std::vector<const std::int32_t*> rows(ky);
  auto out_row = [&](std::size_t i) {
    return destination.Row(to.y + ys.begin + static_cast<int>(i)) + to.x + xs.begin;
  };

#if defined(__SSE2__)
  // The columns with source pixels are one run: the boxes that meet the
  // source surface's extent.
  std::size_t begin = 0;
  std::size_t end = columns;
  while (begin < end && across.total[begin] == 0) ++begin;
  while (end > begin && across.total[end - 1] == 0) --end;
  const bool run = std::all_of(across.total.begin() + static_cast<std::ptrdiff_t>(begin),
                               across.total.begin() + static_cast<std::ptrdiff_t>(end),
                               [](std::uint64_t t) { return t != 0; });
  const std::uint64_t largest = across.largest * down.largest;
  if (run && largest < kDoubleTotal) {
    const bool single = largest <= kSingleTotal;
    // Per column, for the destination row's total down: total / 2 + 1/4 and
    // fl(1 / total), in the precision of the quotient, one per lane.
    std::vector<float> half_single(single ? 4 * columns : 0), reciprocal_single(half_single.size());
    std::vector<double> half_double(single ? 0 : 2 * columns),
        reciprocal_double(half_double.size());
    std::vector<float> wy_single(ky);
    std::vector<double> wy_double(ky);
    std::uint64_t factors_for = 0;
    for (std::size_t i = 0; i < down.total.size(); ++i) {
      if (down.total[i] == 0) continue;
      if (down.total[i] != factors_for) {
        factors_for = down.total[i];
        for (std::size_t j = begin; j < end; ++j) {
          const std::uint64_t total = across.total[j] * factors_for;
          if (single) {
            std::fill_n(&half_single[4 * j], 4, static_cast<float>(total) / 2 + 0.25f);
            std::fill_n(&reciprocal_single[4 * j], 4, 1.0f / static_cast<float>(total));
          } else {
            std::fill_n(&half_double[2 * j], 2, static_cast<double>(total) / 2 + 0.25);
            std::fill_n(&reciprocal_double[2 * j], 2, 1.0 / static_cast<double>(total));
          }
        }
      }
      for (std::size_t a = 0; a < ky; ++a) {
        rows[a] = row_sums(down.source[i * ky + a]);
        wy_single[a] = static_cast<float>(down.weight[i * ky + a]);
        wy_double[a] = static_cast<double>(down.weight[i * ky + a]);
      }
#if defined(QUILT_BLIT_WIDE)
      if (wide && single) {
        DownRowWide(out_row(i), begin, end, rows.data(), wy_single.data(), ky, half_single.data(),
                    reciprocal_single.data());
        continue;
      }
      if (wide) {
        DownRowWide(out_row(i), begin, end, rows.data(), wy_double.data(), ky, half_double.data(),
                    reciprocal_double.data());
        continue;
      }
#endif
      if (single) {
        DownRowOfAnyHeight(out_row(i), begin, end, rows.data(), wy_single.data(), ky,
                           half_single.data(), reciprocal_single.data());
      } else {
        DownRowOfAnyHeight(out_row(i), begin, end, rows.data(), wy_double.data(), ky,
                           half_double.data(), reciprocal_double.data());
      }
    }
    return;
  }
#endif

  std::uint64_t last_total = 0;
  double reciprocal = 0;
  for (std::size_t i = 0; i < down.total.size(); ++i) {
    if (down.total[i] == 0) continue;
    for (std::size_t a = 0; a < ky; ++a) rows[a] = row_sums(down.source[i * ky + a]);
    const std::uint64_t* wy = &down.weight[i * ky];
    std::uint32_t* out = out_row(i);
    for (std::size_t j = 0; j < columns; ++j) {
      if (across.total[j] == 0) continue;
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::size_t a = 0; a < ky; ++a) {
        for (int c = 0; c < 4; ++c) {
          sum[c] +=
              wy[a] * static_cast<std::uint32_t>(rows[a][4 * j + static_cast<std::size_t>(c)]);
        }
      }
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

void PortableBlockCopy(const Surface& destination, int x, int y, int width, int height,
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

namespace {

// PortableStretchCopy from a width x height source whose row y is source_row(y).
template <typename Rows>
void StretchFrom(const Surface& destination, Rect to, int source_width, int source_height,
                 const Rows& source_row, Rect from) {
  const AxisTaps xs = MakeTaps(to.x, to.width, destination.width, from.x, from.width, source_width);
  const AxisTaps ys =
      MakeTaps(to.y, to.height, destination.height, from.y, from.height, source_height);
  if (xs.begin >= xs.end || ys.begin >= ys.end) return;

  if (xs.single && ys.single) {
    // Every destination pixel shows one source pixel: a plain look-up, and
    // a copy of the row drawn before where a row shows the same source row.
    std::vector<int> columns(static_cast<std::size_t>(xs.end - xs.begin));
    for (std::size_t j = 0; j < columns.size(); ++j) columns[j] = xs.taps[j].source;
    const std::uint32_t* drawn = nullptr;
    int drawn_from = -1;
    for (int i = ys.begin; i < ys.end; ++i) {
      const int row = ys.taps[static_cast<std::size_t>(i - ys.begin)].source;
      std::uint32_t* out = destination.Row(to.y + i) + to.x + xs.begin;
      if (row == drawn_from) {
        std::memmove(out, drawn, columns.size() * sizeof(std::uint32_t));
        continue;
      }
      const std::uint32_t* in = source_row(row);
      for (std::size_t j = 0; j < columns.size(); ++j) out[j] = in[columns[j]];
      drawn = out;
      drawn_from = row;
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
    StretchRows(destination, to, source_width, source_row, xs, ys);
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
        const std::uint32_t* in = source_row(ty.source);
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

}  // namespace

void PortableStretchCopy(const Surface& destination, Rect to, const Surface& source, Rect from) {
  if (to.width <= 0 || to.height <= 0 || from.width <= 0 || from.height <= 0) return;
  if (to.width == from.width && to.height == from.height) {
    PortableBlockCopy(destination, to.x, to.y, to.width, to.height, source, from.x, from.y);
    return;
  }
  StretchFrom(
      destination, to, source.width, source.height,
      [&source](int row) -> const std::uint32_t* { return source.Row(row); }, from);
}

void StretchCopyRows(const Surface& destination, Rect to, const SourceRows& source, Rect from) {
  if (to.width <= 0 || to.height <= 0 || from.width <= 0 || from.height <= 0) return;
  if (source.width <= 0 || source.height <= 0) return;
  // Equal extents take the one-tap loop, which copies pixel for pixel.
  StretchFrom(destination, to, source.width, source.height, source.row, from);
}

}  // namespace quilt::platform
