#include "platform/fast_png.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(QUILT_FAST_PNG_PORTABLE)
#include <immintrin.h>
#define QUILT_FAST_PNG_WIDE 1
#endif

namespace quilt::platform {
namespace {

constexpr int kLiteralLengths = 286;  // deflate's literal/length symbols 0..285
constexpr int kEndOfBlock = 256;
constexpr int kMaxBits = 15;
// Literal/length codes at most 12 bits long, so that four fit between flushes.
constexpr int kMaxLiteralBits = 12;
constexpr int kMaxCodeLengthBits = 7;
constexpr int kCodeLengthSymbols = 19;
// About this many filtered bytes make one block: its own Huffman code, and
// small enough to stay in the processor's second-level cache between its passes.
constexpr std::size_t kBlockBytes = std::size_t{1} << 18;
constexpr std::size_t kMaxStored = 65535;
constexpr int kMinMatch = 3, kMaxMatch = 258;

// A match's length symbol and its extra bits, by length.
struct LengthCode {
  std::uint16_t symbol = 0;
  std::uint8_t extra_bits = 0;
  std::uint8_t extra = 0;
};

const std::array<LengthCode, kMaxMatch + 1>& LengthCodes() {
  static const std::array<LengthCode, kMaxMatch + 1> table = [] {
    std::array<LengthCode, kMaxMatch + 1> t{};
    static constexpr std::uint8_t kExtra[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                                2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
    int length = kMinMatch;
    for (int code = 0; code < 28; ++code)
      for (int k = 0; k < (1 << kExtra[code]) && length < kMaxMatch; ++k, ++length)
        t[length] = {static_cast<std::uint16_t>(257 + code), kExtra[code],
                     static_cast<std::uint8_t>(k)};
    t[kMaxMatch] = {285, 0, 0};  // 258 has a symbol of its own
    return t;
  }();
  return table;
}

// The length of the next match of a run of `left` bytes, so that what is
// left is never 1 or 2 bytes, which no match can cover.
int NextMatch(std::size_t left) {
  if (left <= kMaxMatch) return static_cast<int>(left);
  return left - kMaxMatch >= kMinMatch ? kMaxMatch : static_cast<int>(left - kMinMatch);
}

// Minimum-redundancy code lengths in place (Moffat and Katajainen's
// method): `a` holds n >= 2 weights in ascending order and gets each one's
// depth.
void Depths(std::uint32_t* a, int n) {
  a[0] += a[1];
  int root = 0, leaf = 2;
  for (int next = 1; next < n - 1; ++next) {
    if (leaf >= n || a[root] < a[leaf]) {
      a[next] = a[root];
      a[root++] = static_cast<std::uint32_t>(next);
    } else {
      a[next] = a[leaf++];
    }
    if (leaf >= n || (root < next && a[root] < a[leaf])) {
      a[next] += a[root];
      a[root++] = static_cast<std::uint32_t>(next);
    } else {
      a[next] += a[leaf++];
    }
  }
  a[n - 2] = 0;
  for (int next = n - 3; next >= 0; --next) a[next] = a[a[next]] + 1;
  int available = 1, used = 0, depth = 0, next = n - 1;
  root = n - 2;
  while (available > 0) {
    while (root >= 0 && a[root] == static_cast<std::uint32_t>(depth)) {
      ++used;
      --root;
    }
    while (available > used) {
      a[next--] = static_cast<std::uint32_t>(depth);
      --available;
    }
    available = 2 * used;
    ++depth;
    used = 0;
  }
}

// The lengths, at most max_bits, of a complete prefix code for symbols of
// these frequencies (0 for a symbol that never occurs). A single symbol
// gets a partner, since decoders want a complete code.
void CodeLengths(const std::uint32_t* freq, int n, int max_bits, std::uint8_t* lengths) {
  std::array<std::uint64_t, kLiteralLengths> keys;
  int used = 0;
  for (int s = 0; s < n; ++s) {
    lengths[s] = 0;
    if (freq[s] != 0) keys[used++] = std::uint64_t{freq[s]} << 16 | static_cast<unsigned>(s);
  }
  if (used == 0) keys[used++] = 0;
  if (used == 1) keys[used++] = (keys[0] & 0xFFFF) == 0 ? 1 : 0;
  std::sort(keys.begin(), keys.begin() + used);
  std::array<std::uint32_t, kLiteralLengths> depth;
  for (int i = 0; i < used; ++i) depth[i] = static_cast<std::uint32_t>(keys[i] >> 16);
  Depths(depth.data(), used);
  // Deeper codes brought up to max_bits, then codes moved down a level
  // until the Kraft sum is exact again.
  std::array<int, kMaxBits + 1> count{};
  for (int i = 0; i < used; ++i) ++count[std::min<std::uint32_t>(depth[i], max_bits)];
  std::uint32_t total = 0;
  for (int l = 1; l <= max_bits; ++l)
    total += static_cast<std::uint32_t>(count[l]) << (max_bits - l);
  while (total > (1u << max_bits)) {
    --count[max_bits];
    for (int l = max_bits - 1; l > 0; --l)
      if (count[l] != 0) {
        --count[l];
        count[l + 1] += 2;
        break;
      }
    --total;
  }
  // The rarest symbols get the longest codes.
  int i = 0;
  for (int l = max_bits; l >= 1; --l)
    for (int k = 0; k < count[l]; ++k) lengths[keys[i++] & 0xFFFF] = static_cast<std::uint8_t>(l);
}

// Canonical codes for the lengths, their bits reversed as deflate sends
// them (first bit lowest), each packed as code | length << 24.
void Codes(const std::uint8_t* lengths, int n, std::uint32_t* codes) {
  std::array<int, kMaxBits + 1> count{};
  for (int s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  std::array<std::uint32_t, kMaxBits + 1> next{};
  std::uint32_t code = 0;
  for (int l = 1; l <= kMaxBits; ++l) {
    code = (code + static_cast<std::uint32_t>(count[l - 1])) << 1;
    next[l] = code;
  }
  for (int s = 0; s < n; ++s) {
    const int l = lengths[s];
    std::uint32_t c = l == 0 ? 0 : next[l]++, reversed = 0;
    for (int b = 0; b < l; ++b, c >>= 1) reversed = reversed << 1 | (c & 1);
    codes[s] = reversed | static_cast<std::uint32_t>(l) << 24;
  }
}

// Bits into a 64-bit buffer, written out 8 bytes at a time (so the output
// needs 8 bytes of room past its end). Between flushes at most 56 bits.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out) {}
  void Put(std::uint64_t bits, int count) {
    buffer_ |= bits << count_;
    count_ += count;
  }
  void Put(std::uint32_t code) { Put(code & 0xFFFFFF, static_cast<int>(code >> 24)); }
  void Flush() {
    std::memcpy(out_, &buffer_, sizeof buffer_);
    out_ += count_ >> 3;
    buffer_ >>= count_ & ~7;
    count_ &= 7;
  }
  void AlignToByte() {
    Flush();
    if (count_ != 0) {
      count_ = 8;
      Flush();
    }
  }
  void Bytes(const std::uint8_t* data, std::size_t size) {
    AlignToByte();
    std::memcpy(out_, data, size);
    out_ += size;
  }
  std::uint8_t* End() {
    AlignToByte();
    return out_;
  }

 private:
  std::uint8_t* out_;
  std::uint64_t buffer_ = 0;
  int count_ = 0;
};

// A run of bytes each equal to the one a pixel before it.
struct Run {
  std::uint32_t at;
  std::uint32_t length;
};

// A dynamic block's header: its code lengths, run-length coded.
struct Header {
  std::vector<std::uint16_t> tokens;  // symbol | extra << 5
  std::array<std::uint8_t, kCodeLengthSymbols> lengths{};
  std::array<std::uint32_t, kCodeLengthSymbols> codes{};
  int literal_count = 0, distance_count = 0, length_count = 0;
  std::uint64_t bits = 0;
};

constexpr std::uint8_t kCodeLengthOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                               11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr int kRepeatExtraBits[3] = {2, 3, 7};

void MakeHeader(const std::uint8_t* literal_lengths, const std::uint8_t* distance_lengths,
                Header& h) {
  h.literal_count = kLiteralLengths;
  while (h.literal_count > 257 && literal_lengths[h.literal_count - 1] == 0) --h.literal_count;
  h.distance_count = 30;
  while (h.distance_count > 1 && distance_lengths[h.distance_count - 1] == 0) --h.distance_count;
  std::array<std::uint8_t, kLiteralLengths + 30> all;
  std::memcpy(all.data(), literal_lengths, h.literal_count);
  std::memcpy(all.data() + h.literal_count, distance_lengths, h.distance_count);
  const int total = h.literal_count + h.distance_count;
  h.tokens.clear();
  std::array<std::uint32_t, kCodeLengthSymbols> freq{};
  const auto emit = [&](int symbol, int extra) {
    h.tokens.push_back(static_cast<std::uint16_t>(symbol | extra << 5));
    ++freq[symbol];
  };
  for (int i = 0; i < total;) {
    const std::uint8_t v = all[i];
    int run = 1;
    while (i + run < total && all[i + run] == v) ++run;
    i += run;
    if (v == 0) {
      for (; run >= 11; run -= std::min(run, 138)) emit(18, std::min(run, 138) - 11);
      if (run >= 3) {
        emit(17, run - 3);
        run = 0;
      }
    } else {
      emit(v, 0);
      --run;
      for (; run >= 3; run -= std::min(run, 6)) emit(16, std::min(run, 6) - 3);
    }
    for (; run > 0; --run) emit(v, 0);
  }
  CodeLengths(freq.data(), kCodeLengthSymbols, kMaxCodeLengthBits, h.lengths.data());
  Codes(h.lengths.data(), kCodeLengthSymbols, h.codes.data());
  h.length_count = kCodeLengthSymbols;
  while (h.length_count > 4 && h.lengths[kCodeLengthOrder[h.length_count - 1]] == 0)
    --h.length_count;
  h.bits = 3 + 5 + 5 + 4 + 3 * static_cast<std::uint64_t>(h.length_count);
  for (std::uint16_t t : h.tokens) {
    const int symbol = t & 31;
    h.bits += h.lengths[symbol] + (symbol >= 16 ? kRepeatExtraBits[symbol - 16] : 0);
  }
}

void WriteHeader(const Header& h, bool last, BitWriter& out) {
  out.Put(last ? 1 : 0, 1);
  out.Put(2, 2);  // dynamic Huffman codes
  out.Put(static_cast<std::uint64_t>(h.literal_count - 257), 5);
  out.Put(static_cast<std::uint64_t>(h.distance_count - 1), 5);
  out.Put(static_cast<std::uint64_t>(h.length_count - 4), 4);
  out.Flush();
  for (int k = 0; k < h.length_count; ++k) {
    out.Put(h.lengths[kCodeLengthOrder[k]], 3);
    if (k % 8 == 7) out.Flush();
  }
  out.Flush();
  for (std::uint16_t t : h.tokens) {
    const int symbol = t & 31;
    out.Put(h.codes[symbol]);
    if (symbol >= 16) out.Put(static_cast<std::uint64_t>(t >> 5), kRepeatExtraBits[symbol - 16]);
    out.Flush();
  }
}

void WriteStored(const std::uint8_t* data, std::size_t size, bool last, BitWriter& out) {
  do {
    const std::size_t n = std::min(size, kMaxStored);
    out.Put(last && n == size ? 1 : 0, 3);  // stored: type 0
    out.AlignToByte();
    const std::uint8_t lengths[4] = {
        static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
        static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)};
    out.Bytes(lengths, 4);
    out.Bytes(data, n);
    data += n;
    size -= n;
  } while (size > 0);
}

enum Filter : std::uint8_t { kSub = 1, kUp = 2, kPaeth = 4 };

// A row of pixels being filtered and the row above it, each with a pixel
// of zeros before it and zeros after it to a whole group of 8 pixels (and
// one more); and each filter's bytes of the row, in the pixels' layout.
struct FilterRows {
  std::vector<std::uint32_t> above, here, sub, up, paeth;

  void Start(int width) {
    const std::size_t size = 1 + (static_cast<std::size_t>(width) + 7) / 8 * 8 + 1;
    above.assign(size, 0);
    here.assign(size, 0);
    sub.assign(size, 0);
    up.assign(size, 0);
    paeth.assign(size, 0);
  }
};

inline unsigned Cost(std::uint8_t v) { return v < 128 ? v : 256u - v; }

inline std::uint8_t Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Each filter's bytes of the row, and the filter whose bytes are nearest
// zero (as signed bytes; the alpha bytes only where they are kept): Sub,
// else Up, else Paeth, where the later one is strictly nearer.
Filter FilterRow(FilterRows& r, int width, bool alpha) {
  const std::uint32_t* here = r.here.data() + 1;
  const std::uint32_t* above = r.above.data() + 1;
  unsigned cost[3] = {0, 0, 0};
  for (int i = 0; i < width; ++i) {
    std::uint32_t sub = 0, up = 0, paeth = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      const int x = here[i] >> shift & 255, a = here[i - 1] >> shift & 255;
      const int b = above[i] >> shift & 255, c = above[i - 1] >> shift & 255;
      const auto s = static_cast<std::uint8_t>(x - a), u = static_cast<std::uint8_t>(x - b);
      const auto p = static_cast<std::uint8_t>(x - Paeth(a, b, c));
      if (alpha || shift < 24) {
        cost[0] += Cost(s);
        cost[1] += Cost(u);
        cost[2] += Cost(p);
      }
      sub |= std::uint32_t{s} << shift;
      up |= std::uint32_t{u} << shift;
      paeth |= std::uint32_t{p} << shift;
    }
    r.sub[1 + i] = sub;
    r.up[1 + i] = up;
    r.paeth[1 + i] = paeth;
  }
  Filter best = kSub;
  if (cost[1] < cost[0]) best = kUp;
  if (cost[2] < cost[best == kUp ? 1 : 0]) best = kPaeth;
  return best;
}

// A filter's bytes in the file's order: R, G, B (and A) a pixel.
void PackRow(const FilterRows& r, Filter f, int width, bool alpha, std::uint8_t* out) {
  const std::uint32_t* in = (f == kSub  ? r.sub.data()
                             : f == kUp ? r.up.data()
                                        : r.paeth.data()) +
                            1;
  for (int i = 0; i < width; ++i) {
    const std::uint32_t v = in[i];
    *out++ = static_cast<std::uint8_t>(v >> 16);
    *out++ = static_cast<std::uint8_t>(v >> 8);
    *out++ = static_cast<std::uint8_t>(v);
    if (alpha) *out++ = static_cast<std::uint8_t>(v >> 24);
  }
}

#if defined(QUILT_FAST_PNG_WIDE)
bool HasWide() {
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
}

// Paeth's predictor of 16-bit lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i Predict(__m256i a, __m256i b,
                                                                      __m256i c) {
  const __m256i bc = _mm256_sub_epi16(b, c), ac = _mm256_sub_epi16(a, c);
  const __m256i pa = _mm256_abs_epi16(bc), pb = _mm256_abs_epi16(ac);
  const __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(bc, ac));
  const __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
  const __m256i b_or_c = _mm256_blendv_epi8(b, c, _mm256_cmpgt_epi16(pb, pc));
  return _mm256_blendv_epi8(a, b_or_c, not_a);
}

// The sum of the bytes of v under the mask, as signed bytes' distances from zero.
__attribute__((target("avx2"), always_inline)) inline __m256i CostOf(__m256i v, __m256i mask) {
  return _mm256_sad_epu8(_mm256_and_si256(_mm256_abs_epi8(v), mask), _mm256_setzero_si256());
}

__attribute__((target("avx2"), always_inline)) inline __m256i Load(const std::uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"), always_inline)) inline std::uint64_t Total(__m256i v) {
  alignas(32) std::uint64_t parts[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(parts), v);
  return parts[0] + parts[1] + parts[2] + parts[3];
}

// FilterRow 8 pixels at a time, Paeth's predictor in 16-bit lanes.
__attribute__((target("avx2"))) Filter FilterRowWide(FilterRows& r, int width, bool alpha) {
  const std::uint32_t* here = r.here.data() + 1;
  const std::uint32_t* above = r.above.data() + 1;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i kept = _mm256_set1_epi32(alpha ? -1 : 0x00FFFFFF);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i cost_sub = zero, cost_up = zero, cost_paeth = zero;
  for (int i = 0; i < width; i += 8) {
    const __m256i x = Load(here + i), a = Load(here + i - 1);
    const __m256i b = Load(above + i), c = Load(above + i - 1);
    const __m256i sub = _mm256_sub_epi8(x, a), up = _mm256_sub_epi8(x, b);
    const __m256i low = Predict(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero),
                                _mm256_unpacklo_epi8(c, zero));
    const __m256i high = Predict(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero),
                                 _mm256_unpackhi_epi8(c, zero));
    const __m256i paeth = _mm256_sub_epi8(x, _mm256_packus_epi16(low, high));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.sub.data() + 1 + i), sub);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.up.data() + 1 + i), up);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.paeth.data() + 1 + i), paeth);
    // The pixels of the row, of the bytes kept.
    const __m256i mask =
        _mm256_and_si256(kept, _mm256_cmpgt_epi32(_mm256_set1_epi32(width - i), lanes));
    cost_sub = _mm256_add_epi64(cost_sub, CostOf(sub, mask));
    cost_up = _mm256_add_epi64(cost_up, CostOf(up, mask));
    cost_paeth = _mm256_add_epi64(cost_paeth, CostOf(paeth, mask));
  }
  const std::uint64_t cost[3] = {Total(cost_sub), Total(cost_up), Total(cost_paeth)};
  Filter best = kSub;
  if (cost[1] < cost[0]) best = kUp;
  if (cost[2] < cost[best == kUp ? 1 : 0]) best = kPaeth;
  return best;
}

// PackRow 4 pixels at a time; writes up to 16 bytes past the row.
__attribute__((target("avx2"))) void PackRowWide(const FilterRows& r, Filter f, int width,
                                                 bool alpha, std::uint8_t* out) {
  const std::uint32_t* in = (f == kSub  ? r.sub.data()
                             : f == kUp ? r.up.data()
                                        : r.paeth.data()) +
                            1;
  const __m128i order = alpha
                            ? _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15)
                            : _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const int step = alpha ? 16 : 12;
  for (int i = 0; i < width; i += 4, out += step)
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out),
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), order));
}
#endif

// One block's bytes with its runs, and the frequencies of its symbols.
class Block {
 public:
  void Reset() {
    size_ = 0;
    literals_ = 0;
    runs_.clear();
    std::memset(counts_, 0, sizeof counts_);
    freq_.fill(0);
  }

  // Room for `n` more bytes at the end, and 32 past them that the next
  // bytes may overwrite.
  std::uint8_t* Append(std::size_t n) {
    if (bytes_.size() < size_ + n + 32) bytes_.resize(std::max(size_ + n + 32, 2 * bytes_.size()));
    std::uint8_t* at = bytes_.data() + size_;
    size_ += n;
    return at;
  }

  // Finds the runs of bytes each equal to the one `step` before in bytes
  // [start, end) appended and counts their symbols, and those of the other
  // bytes where `sample` is set. The literals' frequencies are then those
  // of the sampled rows.
  void Scan(std::size_t start, std::size_t end, int step, bool sample) {
    const std::uint8_t* b = bytes_.data();
    std::size_t literal = start;  // the first byte not yet counted
    // Runs start where 8 bytes, on a grid of 8, match the 8 a step back.
    std::size_t i = std::max<std::size_t>(start, static_cast<std::size_t>(step));
    while (i + 8 <= end) {
      std::uint64_t here, back;
      std::memcpy(&here, b + i, 8);
      std::memcpy(&back, b + i - step, 8);
      if (here != back) {
        i += 8;
        continue;
      }
      std::size_t first = i, last = i + 8;
      while (first > literal && first > static_cast<std::size_t>(step) &&
             b[first - 1] == b[first - 1 - step])
        --first;
      for (std::uint64_t word, before; last + 8 <= end; last += 8) {
        std::memcpy(&word, b + last, 8);
        std::memcpy(&before, b + last - step, 8);
        if (word != before) {
          last += static_cast<std::size_t>(__builtin_ctzll(word ^ before) / 8);
          break;
        }
      }
      while (last < end && b[last] == b[last - step]) ++last;
      if (sample) CountLiterals(b + literal, first - literal);
      literals_ += first - literal;
      runs_.push_back(
          {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last - first)});
      const auto& codes = LengthCodes();
      for (std::size_t left = last - first; left > 0;) {
        const int m = NextMatch(left);
        ++freq_[codes[m].symbol];
        left -= static_cast<std::size_t>(m);
      }
      literal = i = last;
    }
    if (sample) CountLiterals(b + literal, end - literal);
    literals_ += end - literal;
  }

  // Writes the block, its own Huffman code or stored, whichever is shorter.
  void Write(int distance_symbol, bool last, BitWriter& out) {
    // The sampled literals scaled to all of them; every byte keeps a code.
    std::uint64_t sampled = 0;
    std::array<std::uint32_t, 256> counted;
    for (int v = 0; v < 256; ++v) {
      counted[v] = counts_[0][v] + counts_[1][v] + counts_[2][v] + counts_[3][v];
      sampled += counted[v];
    }
    const double scale = sampled == 0 ? 0 : static_cast<double>(literals_) / sampled;
    for (int v = 0; v < 256; ++v) freq_[v] = static_cast<std::uint32_t>(counted[v] * scale) + 1;
    freq_[kEndOfBlock] = 1;
    std::array<std::uint8_t, kLiteralLengths> literal_lengths;
    CodeLengths(freq_.data(), kLiteralLengths, kMaxLiteralBits, literal_lengths.data());
    // One distance, a pixel back; a second code keeps the code complete.
    std::array<std::uint8_t, 30> distance_lengths{};
    distance_lengths[distance_symbol] = 1;
    distance_lengths[distance_symbol == 0 ? 1 : 0] = 1;
    MakeHeader(literal_lengths.data(), distance_lengths.data(), header_);
    const auto& lengths = LengthCodes();
    std::uint64_t bits = header_.bits;
    for (int s = 0; s < kLiteralLengths; ++s) bits += std::uint64_t{freq_[s]} * literal_lengths[s];
    for (const Run& run : runs_)
      for (std::size_t left = run.length; left > 0;) {
        const int m = NextMatch(left);
        bits += lengths[m].extra_bits + 1u;
        left -= static_cast<std::size_t>(m);
      }
    if (bits / 8 + 8 > size_ + 5 * (size_ / kMaxStored + 1)) {
      WriteStored(bytes_.data(), size_, last, out);
      return;
    }
    std::array<std::uint32_t, kLiteralLengths> codes;
    Codes(literal_lengths.data(), kLiteralLengths, codes.data());
    std::array<std::uint32_t, 30> distance_codes;
    Codes(distance_lengths.data(), 30, distance_codes.data());
    const std::uint32_t distance = distance_codes[distance_symbol];
    WriteHeader(header_, last, out);
    // A copy whose address stays here, so that it lives in registers: the
    // writer's own stores could change any byte it can be reached by.
    BitWriter writer = out;
    const std::uint8_t* b = bytes_.data();
    std::size_t at = 0;
    const auto literals = [&](std::size_t to) {
      for (; at + 4 <= to; at += 4) {
        writer.Put(codes[b[at]]);
        writer.Put(codes[b[at + 1]]);
        writer.Put(codes[b[at + 2]]);
        writer.Put(codes[b[at + 3]]);
        writer.Flush();
      }
      for (; at < to; ++at) {
        writer.Put(codes[b[at]]);
        writer.Flush();
      }
    };
    for (const Run& run : runs_) {
      literals(run.at);
      for (std::size_t left = run.length; left > 0;) {
        const int m = NextMatch(left);
        const LengthCode& l = lengths[m];
        writer.Put(codes[l.symbol]);
        writer.Put(l.extra, l.extra_bits);
        writer.Put(distance);
        writer.Flush();
        left -= static_cast<std::size_t>(m);
      }
      at += run.length;
    }
    literals(size_);
    writer.Put(codes[kEndOfBlock]);
    writer.Flush();
    out = writer;
  }

  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return size_; }

 private:
  void CountLiterals(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++counts_[0][p[i]];
      ++counts_[1][p[i + 1]];
      ++counts_[2][p[i + 2]];
      ++counts_[3][p[i + 3]];
    }
    for (; i < n; ++i) ++counts_[0][p[i]];
  }

  std::vector<std::uint8_t> bytes_;
  std::size_t size_ = 0;
  std::size_t literals_ = 0;  // bytes not in runs
  std::vector<Run> runs_;
  std::uint32_t counts_[4][256];  // literals, four tables so that repeats don't stall
  std::array<std::uint32_t, kLiteralLengths> freq_;
  Header header_;
};

// What one thread reuses from picture to picture.
struct Scratch {
  Block block;
  FilterRows rows;
  std::vector<std::uint8_t> out;
};

// Not inlined: the callers then hold a plain pointer, where code in a
// loaded module would look the thread's copy up again at every use.
__attribute__((noinline)) Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

void PutBigEndian(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Writes a chunk's length, type and CRC around the `size` bytes of data
// already at p + 8; returns the end.
std::uint8_t* Chunk(std::uint8_t* p, const char* type, std::size_t size) {
  PutBigEndian(p, static_cast<std::uint32_t>(size));
  std::memcpy(p + 4, type, 4);
  PutBigEndian(p + 8 + size, static_cast<std::uint32_t>(libdeflate_crc32(0, p + 4, size + 4)));
  return p + 12 + size;
}

}  // namespace

bool EncodePngFast(int width, int height, const std::function<const std::uint32_t*(int)>& row_of,
                   bool alpha, std::string& png) {
  png.clear();
  if (width < 1 || height < 1 || width > kMaxFastPngSide || height > kMaxFastPngSide) return false;
  const int step = alpha ? 4 : 3;
  const std::size_t line = static_cast<std::size_t>(width) * step;
  const std::size_t row_bytes = line + 1;
  const std::size_t raw = row_bytes * static_cast<std::size_t>(height);
  const int block_rows = static_cast<int>(std::max<std::size_t>(1, kBlockBytes / row_bytes));
  const std::size_t blocks = (static_cast<std::size_t>(height) + block_rows - 1) / block_rows;
  // A Huffman block takes at most 12 bits a literal and 18 a match of 3 or
  // more bytes, and its header less than 400 bytes; a stored block 5 bytes
  // more than its bytes every 65535.
  const std::size_t bound = 8 + 25 + 12 + 2 + raw * 3 / 2 + 400 * blocks +
                            5 * (raw / kMaxStored + 2 * blocks) + 4 + 12 + 16;

  Scratch& s = ThreadScratch();
  if (s.out.size() < bound) s.out.resize(bound);
  FilterRows& rows = s.rows;
  rows.Start(width);
  std::uint8_t* const out = s.out.data();

  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::memcpy(out, kSignature, 8);
  std::uint8_t* ihdr = out + 8;
  PutBigEndian(ihdr + 8, static_cast<std::uint32_t>(width));
  PutBigEndian(ihdr + 12, static_cast<std::uint32_t>(height));
  ihdr[16] = 8;                        // bits a sample
  ihdr[17] = alpha ? 6 : 2;            // RGBA or RGB
  ihdr[18] = ihdr[19] = ihdr[20] = 0;  // deflate, adaptive filters, no interlace
  std::uint8_t* idat = Chunk(ihdr, "IHDR", 13);
  std::uint8_t* zlib = idat + 8;
  zlib[0] = 0x78;  // deflate, 32 KB window
  zlib[1] = 0x01;  // the fastest level; (0x78 << 8 | 0x01) is a multiple of 31
  BitWriter bits(zlib + 2);

  const int distance_symbol = step - 1;  // distances 3 and 4 are codes 2 and 3
  std::uint32_t adler = 1;
  Block& block = s.block;
  for (int first = 0; first < height; first += block_rows) {
    const int last = std::min(height, first + block_rows);
    block.Reset();
    const auto scan = [&](int y) {
      const std::size_t at = row_bytes * static_cast<std::size_t>(y - first);
      block.Scan(at, at + row_bytes, step, (y - first) % 4 == 0);
    };
    for (int y = first; y < last; ++y) {
      std::memcpy(rows.here.data() + 1, row_of(y), static_cast<std::size_t>(width) * 4);
#if defined(QUILT_FAST_PNG_WIDE)
      const bool wide = HasWide();
      const Filter filter =
          wide ? FilterRowWide(rows, width, alpha) : FilterRow(rows, width, alpha);
#else
      const bool wide = false;
      const Filter filter = FilterRow(rows, width, alpha);
#endif
      std::uint8_t* row = block.Append(row_bytes);
      row[0] = filter;
#if defined(QUILT_FAST_PNG_WIDE)
      if (wide) PackRowWide(rows, filter, width, alpha, row + 1);
#endif
      if (!wide) PackRow(rows, filter, width, alpha, row + 1);
      // The row before is scanned, whose bytes have left the processor's
      // store buffer: loads across its stores just made would wait. A
      // quarter of the rows give the literals' frequencies.
      if (y > first) scan(y - 1);
      rows.above.swap(rows.here);
    }
    scan(last - 1);
    adler = libdeflate_adler32(adler, block.data(), block.size());
    block.Write(distance_symbol, last == height, bits);
  }
  std::uint8_t* end = bits.End();
  PutBigEndian(end, adler);
  end += 4;
  std::uint8_t* iend = Chunk(idat, "IDAT", static_cast<std::size_t>(end - zlib));
  std::uint8_t* stop = Chunk(iend, "IEND", 0);
  png.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(stop - out));
  return true;
}

}  // namespace quilt::platform
