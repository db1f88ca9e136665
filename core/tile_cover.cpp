#include "core/tile_cover.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quilt::core {
namespace {

using Edge = TileCover::Edge;

constexpr double kGrid = 70368744177664.0;  // 2^kCoverGridBits
// Buffers wider than this (four worlds) reach every tile a smaller one would.
constexpr std::int64_t kMaxBufferGrid = std::int64_t{1} << (kCoverGridBits + 2);
// Long edges go in a list of their own rather than in this many buckets.
constexpr std::int64_t kMaxBucketsPerEdge = 64;
// Two edges of a slab out of order by more than this (grid units) cross.
constexpr double kCrossingSlack = 1.0;
constexpr int kMaxCrossingDepth = 8;
constexpr std::size_t kMaxCrossingEdges = 512;

// A signed 128-bit product, exact, from 32-bit halves (no 128-bit type on
// every target).
struct Wide {
  std::int64_t hi;
  std::uint64_t lo;
};

Wide Multiply(std::int64_t a, std::int64_t b) {
  const bool negative = (a < 0) != (b < 0);
  const std::uint64_t x = a < 0 ? 0 - static_cast<std::uint64_t>(a) : static_cast<std::uint64_t>(a);
  const std::uint64_t y = b < 0 ? 0 - static_cast<std::uint64_t>(b) : static_cast<std::uint64_t>(b);
  const std::uint64_t x0 = x & 0xffffffffu, x1 = x >> 32, y0 = y & 0xffffffffu, y1 = y >> 32;
  const std::uint64_t p00 = x0 * y0, p01 = x0 * y1, p10 = x1 * y0, p11 = x1 * y1;
  const std::uint64_t middle = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
  std::uint64_t lo = (middle << 32) | (p00 & 0xffffffffu);
  std::uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
  if (negative) {
    lo = ~lo + 1;
    hi = ~hi + (lo == 0 ? 1 : 0);
  }
  return Wide{static_cast<std::int64_t>(hi), lo};
}

int Compare(const Wide& a, const Wide& b) {
  if (a.hi != b.hi) return a.hi < b.hi ? -1 : 1;
  if (a.lo != b.lo) return a.lo < b.lo ? -1 : 1;
  return 0;
}

// The sign of K - x_e(Y), exactly, for Y within the edge's rows.
int Side(std::int64_t k, const Edge& e, std::int64_t y) {
  return Compare(Multiply(k - e.tx, e.by - e.ty), Multiply(y - e.ty, e.bx - e.tx));
}

// Whether c lies on the line through a and b.
bool OnLine(std::int64_t ax, std::int64_t ay, std::int64_t bx, std::int64_t by, std::int64_t cx,
            std::int64_t cy) {
  return Compare(Multiply(bx - ax, cy - ay), Multiply(by - ay, cx - ax)) == 0;
}

bool Collinear(const Edge& a, const Edge& b) {
  return OnLine(a.tx, a.ty, a.bx, a.by, b.tx, b.ty) && OnLine(a.tx, a.ty, a.bx, a.by, b.bx, b.by);
}

double XAt(const Edge& e, double y) {
  const double tx = static_cast<double>(e.tx), ty = static_cast<double>(e.ty);
  return tx + (y - ty) * (static_cast<double>(e.bx) - tx) / (static_cast<double>(e.by) - ty);
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A slab's top or bottom: a grid row, or (where edges cross) any y.
struct Level {
  double y;
  bool exact;
  std::int64_t grid;
};

// The columns of one row band of one polygon, as unwrapped column runs.
class Band {
 public:
  Band(std::int64_t tile, std::int64_t buffer,
       std::vector<std::pair<std::int64_t, std::int64_t>>& out)
      : s_(tile), d_(buffer), out_(out) {}

  // `edges` meet the band (b0, b1) and belong to one polygon.
  void Cover(std::vector<const Edge*>& edges, std::int64_t b0, std::int64_t b1) {
    std::vector<std::int64_t> ys{b0, b1};
    for (const Edge* e : edges) {
      if (e->ty > b0 && e->ty < b1) ys.push_back(e->ty);
      if (e->by > b0 && e->by < b1) ys.push_back(e->by);
    }
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    std::sort(edges.begin(), edges.end(),
              [](const Edge* a, const Edge* b) { return a->ty < b->ty; });
    std::vector<const Edge*> active;
    std::size_t next = 0;
    for (std::size_t i = 0; i + 1 < ys.size(); ++i) {
      const std::int64_t ya = ys[i], yb = ys[i + 1];
      active.erase(
          std::remove_if(active.begin(), active.end(), [&](const Edge* e) { return e->by <= ya; }),
          active.end());
      while (next < edges.size() && edges[next]->ty <= ya) {
        if (edges[next]->by > ya) active.push_back(edges[next]);
        ++next;
      }
      if (active.empty()) continue;
      Slab(active, Level{static_cast<double>(ya), true, ya},
           Level{static_cast<double>(yb), true, yb}, 0);
    }
  }

 private:
  struct Cut {
    const Edge* e;
    double xa, xm, xb;
  };

  void Slab(const std::vector<const Edge*>& edges, Level a, Level b, int depth) {
    const double ym = 0.5 * (a.y + b.y);
    std::vector<Cut> cuts;
    cuts.reserve(edges.size());
    for (const Edge* e : edges) cuts.push_back({e, XAt(*e, a.y), XAt(*e, ym), XAt(*e, b.y)});
    std::sort(cuts.begin(), cuts.end(), [](const Cut& p, const Cut& q) {
      if (p.xm != q.xm) return p.xm < q.xm;
      return p.xa != q.xa ? p.xa < q.xa : p.xb < q.xb;
    });
    // Edges of one valid polygon never cross; those of a ring that crosses
    // itself do, and the slab is cut where they cross.
    if (depth < kMaxCrossingDepth && cuts.size() <= kMaxCrossingEdges && Crossed(cuts)) {
      std::vector<double> ys;
      for (std::size_t i = 0; i < cuts.size(); ++i) {
        for (std::size_t j = i + 1; j < cuts.size(); ++j) {
          const double da = cuts[j].xa - cuts[i].xa, db = cuts[j].xb - cuts[i].xb;
          if (!((da < -kCrossingSlack && db > kCrossingSlack) ||
                (da > kCrossingSlack && db < -kCrossingSlack)))
            continue;
          const double t = da / (da - db);
          const double y = a.y + t * (b.y - a.y);
          if (y > a.y && y < b.y) ys.push_back(y);
        }
      }
      std::sort(ys.begin(), ys.end());
      ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
      if (!ys.empty()) {
        Level from = a;
        for (const double y : ys) {
          const Level to{y, false, 0};
          Slab(edges, from, to, depth + 1);
          from = to;
        }
        Slab(edges, from, b, depth + 1);
        return;
      }
    }
    int winding = 0;
    const Cut* left = nullptr;
    for (const Cut& cut : cuts) {
      const int before = winding;
      winding += cut.e->dir;
      if (before == 0 && winding != 0) left = &cut;
      if (before != 0 && winding == 0 && left != nullptr) Emit(*left, cut, a, b);
    }
  }

  static bool Crossed(const std::vector<Cut>& cuts) {
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
      if (cuts[i].xa > cuts[i + 1].xa + kCrossingSlack ||
          cuts[i].xb > cuts[i + 1].xb + kCrossingSlack)
        return true;
    return false;
  }

  // The interior between two edges over the slab: a trapezoid, whose open
  // projection on x runs from the left edge's westmost x to the right one's
  // eastmost. Collinear edges bound no area.
  void Emit(const Cut& left, const Cut& right, Level a, Level b) {
    if (Collinear(*left.e, *right.e)) return;
    const std::int64_t first = std::min(First(*left.e, a, left.xa), First(*left.e, b, left.xb));
    const std::int64_t last = std::max(Last(*right.e, a, right.xa), Last(*right.e, b, right.xb));
    if (first <= last) out_.emplace_back(first, last);
  }

  // The westmost column whose widened square, (c * s - d, (c + 1) * s + d),
  // reaches east of x: the largest c with c * s + d <= x.
  std::int64_t First(const Edge& e, Level level, double x) const {
    auto c = static_cast<std::int64_t>(
        std::floor((x - static_cast<double>(d_)) / static_cast<double>(s_)));
    if (!level.exact) return c;
    while (Side(c * s_ + d_, e, level.grid) > 0) --c;
    while (Side((c + 1) * s_ + d_, e, level.grid) <= 0) ++c;
    return c;
  }

  // The eastmost column whose widened square reaches west of x: the
  // smallest c with (c + 1) * s - d >= x.
  std::int64_t Last(const Edge& e, Level level, double x) const {
    auto c = static_cast<std::int64_t>(
                 std::ceil((x + static_cast<double>(d_)) / static_cast<double>(s_))) -
             1;
    if (!level.exact) return c;
    while (Side((c + 1) * s_ - d_, e, level.grid) < 0) ++c;
    while (Side(c * s_ - d_, e, level.grid) >= 0) --c;
    return c;
  }

  std::int64_t s_, d_;
  std::vector<std::pair<std::int64_t, std::int64_t>>& out_;
};

std::int64_t GridOf(double fraction) { return std::llround(fraction * kGrid); }

// A ring's longitudes unwrapped across the antimeridian, or as written when
// unwrapped they would not close.
std::vector<double> Unwrap(const Ring& ring) {
  std::vector<double> lng(ring.size());
  double offset = 0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    if (i > 0) {
      const double jump = ring[i].lng - ring[i - 1].lng;
      if (jump > 180) offset -= 360;
      if (jump < -180) offset += 360;
    }
    lng[i] = ring[i].lng + offset;
  }
  if (std::fabs(lng.back() - lng.front()) > 180)
    for (std::size_t i = 0; i < ring.size(); ++i) lng[i] = ring[i].lng;
  return lng;
}

}  // namespace

std::optional<TileCover> TileCover::Of(const Region& region, std::string& why) {
  TileCover cover;
  for (std::size_t p = 0; p < region.polygons.size(); ++p) {
    const Polygon& polygon = region.polygons[p];
    double outer_middle = 0;
    for (std::size_t r = 0; r < polygon.rings.size(); ++r) {
      const Ring& ring = polygon.rings[r];
      if (ring.size() < 3) continue;
      std::vector<double> lng = Unwrap(ring);
      const auto [low, high] = std::minmax_element(lng.begin(), lng.end());
      if (*high - *low > 360) {
        why = "polygon " + std::to_string(p + 1) +
              ": a ring spans more than 360 degrees of longitude";
        return std::nullopt;
      }
      // The outline starts west of 180, each hole beside its outline.
      const double middle = 0.5 * (*low + *high);
      const double shift = r == 0 ? -360 * std::floor((*low + 180) / 360)
                                  : -360 * std::round((middle - outer_middle) / 360);
      if (r == 0) outer_middle = middle + shift;
      std::vector<std::int64_t> xs(ring.size()), ys(ring.size());
      double area = 0;
      for (std::size_t i = 0; i < ring.size(); ++i) {
        xs[i] = GridOf((lng[i] + shift) / 360 + 0.5);
        ys[i] = GridOf(WorldY(ring[i].lat));
      }
      for (std::size_t i = 0; i < ring.size(); ++i) {
        const std::size_t j = (i + 1) % ring.size();
        area += static_cast<double>(xs[i]) * static_cast<double>(ys[j]) -
                static_cast<double>(xs[j]) * static_cast<double>(ys[i]);
      }
      // Outlines one way round and holes the other, so that the non-zero
      // rule leaves the holes out.
      const int turn = (area >= 0) == (r == 0) ? 1 : -1;
      for (std::size_t i = 0; i < ring.size(); ++i) {
        const std::size_t j = (i + 1) % ring.size();
        if (ys[i] == ys[j]) continue;
        Edge e{};
        const bool down = ys[i] < ys[j];
        e.tx = down ? xs[i] : xs[j];
        e.ty = down ? ys[i] : ys[j];
        e.bx = down ? xs[j] : xs[i];
        e.by = down ? ys[j] : ys[i];
        e.dir = (down ? 1 : -1) * turn;
        e.polygon = static_cast<std::uint32_t>(p);
        cover.edges_.push_back(e);
      }
    }
  }
  if (cover.edges_.empty()) return cover;
  cover.top_ = cover.edges_[0].ty;
  cover.bottom_ = cover.edges_[0].by;
  for (const Edge& e : cover.edges_) {
    cover.top_ = std::min(cover.top_, e.ty);
    cover.bottom_ = std::max(cover.bottom_, e.by);
  }
  const auto count =
      static_cast<std::int64_t>(std::clamp<std::size_t>(cover.edges_.size() / 4, 1, 65536));
  cover.bucket_height_ = (cover.bottom_ - cover.top_) / count + 1;
  cover.buckets_.resize(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < cover.edges_.size(); ++i) {
    const Edge& e = cover.edges_[i];
    const std::int64_t first = (e.ty - cover.top_) / cover.bucket_height_;
    const std::int64_t last = (e.by - cover.top_) / cover.bucket_height_;
    if (last - first >= kMaxBucketsPerEdge) {
      cover.long_edges_.push_back(static_cast<std::uint32_t>(i));
      continue;
    }
    for (std::int64_t b = first; b <= last; ++b)
      cover.buckets_[static_cast<std::size_t>(b)].push_back(static_cast<std::uint32_t>(i));
  }
  return cover;
}

void TileCover::Candidates(std::int64_t y0, std::int64_t y1,
                           std::vector<std::uint32_t>& out) const {
  out.clear();
  const auto count = static_cast<std::int64_t>(buckets_.size());
  const std::int64_t first = std::max<std::int64_t>(0, FloorDiv(y0 - top_, bucket_height_));
  const std::int64_t last = std::min(count - 1, FloorDiv(y1 - top_, bucket_height_));
  if (first > last) return;
  if ((last - first + 1) * 2 > count) {
    out.resize(edges_.size());
    std::iota(out.begin(), out.end(), 0u);
    return;
  }
  out = long_edges_;
  for (std::int64_t b = first; b <= last; ++b) {
    const auto& bucket = buckets_[static_cast<std::size_t>(b)];
    out.insert(out.end(), bucket.begin(), bucket.end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

namespace {

std::int64_t BufferGrid(std::int32_t z, std::int64_t buffer) {
  // A pixel of z (0..30) is 2^-(z + 8) of the map.
  const int shift = kCoverGridBits - 8 - z;
  if (buffer <= 0) return 0;
  return buffer >= (kMaxBufferGrid >> shift) ? kMaxBufferGrid : buffer << shift;
}

}  // namespace

void TileCover::Rows(std::int32_t z, std::int64_t buffer, std::int64_t& first,
                     std::int64_t& last) const {
  first = 0;
  last = -1;
  if (Empty()) return;
  const std::int64_t s = std::int64_t{1} << (kCoverGridBits - z), n = std::int64_t{1} << z;
  const std::int64_t d = BufferGrid(z, buffer);
  first = std::max<std::int64_t>(0, FloorDiv(top_ - d, s));
  last = std::min(n - 1, -FloorDiv(-(bottom_ + d), s) - 1);
}

void TileCover::Row(std::int32_t z, std::int64_t y, std::int64_t buffer,
                    std::vector<TileRun>& runs) const {
  if (Empty() || z < 0 || z > 30) return;
  const std::int64_t s = std::int64_t{1} << (kCoverGridBits - z), n = std::int64_t{1} << z;
  if (y < 0 || y >= n) return;
  const std::int64_t d = BufferGrid(z, buffer);
  const std::int64_t b0 = y * s - d, b1 = (y + 1) * s + d;
  std::vector<std::uint32_t> candidates;
  Candidates(b0, b1, candidates);
  std::vector<std::pair<std::int64_t, std::int64_t>> columns;
  Band band(s, d, columns);
  std::vector<const Edge*> group;
  for (std::size_t i = 0; i < candidates.size();) {
    const std::uint32_t polygon = edges_[candidates[i]].polygon;
    group.clear();
    for (; i < candidates.size() && edges_[candidates[i]].polygon == polygon; ++i) {
      const Edge& e = edges_[candidates[i]];
      if (e.ty < b1 && e.by > b0) group.push_back(&e);
    }
    if (!group.empty()) band.Cover(group, b0, b1);
  }
  if (columns.empty()) return;
  // Onto the map: columns east of its edge wrap round to the west.
  std::vector<std::pair<std::int64_t, std::int64_t>> wrapped;
  for (const auto& [a, b] : columns) {
    if (b - a + 1 >= n) {
      wrapped.emplace_back(0, n - 1);
      continue;
    }
    const std::int64_t from = ((a % n) + n) % n, to = from + (b - a);
    if (to < n) {
      wrapped.emplace_back(from, to);
    } else {
      wrapped.emplace_back(from, n - 1);
      wrapped.emplace_back(0, to - n);
    }
  }
  std::sort(wrapped.begin(), wrapped.end());
  const auto push = [&](std::int64_t a, std::int64_t b) {
    runs.push_back(TileRun{z, static_cast<std::int32_t>(y), static_cast<std::int32_t>(a),
                           static_cast<std::int32_t>(b)});
  };
  std::int64_t a = wrapped[0].first, b = wrapped[0].second;
  for (std::size_t i = 1; i < wrapped.size(); ++i) {
    if (wrapped[i].first <= b + 1) {
      b = std::max(b, wrapped[i].second);
      continue;
    }
    push(a, b);
    a = wrapped[i].first;
    b = wrapped[i].second;
  }
  push(a, b);
}

std::vector<TileRun> TileCover::Runs(std::int32_t z, std::int64_t buffer) const {
  std::vector<TileRun> runs;
  std::int64_t first = 0, last = -1;
  Rows(z, buffer, first, last);
  for (std::int64_t y = first; y <= last; ++y) Row(z, y, buffer, runs);
  return runs;
}

}  // namespace quilt::core
