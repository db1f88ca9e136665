#include "platform/blit.h"

#include <algorithm>
#include <cstring>
#include <vector>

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
