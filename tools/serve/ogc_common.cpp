/*
 * Turns query text into sorted parameters that can be searched by name, and converts between the
 * map's fractions, metres and degrees. Fractions are the common ground: an extent becomes columns
 * and rows when multiplied by a matrix's side, which LimitsOf does and FormatOf uses to choose a
 * tile to look at. Nothing here keeps state between calls.
 */
#include "serve/ogc_common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "serve/http.h"

namespace quilt::serve {

// A binary search, which relies on the order ParseKvp leaves. The name must come in upper case,
// and the pointer is into this object, so it is good only while the parameters live.
const std::string* KvpParams::Find(std::string_view name) const {
  const auto it =
      std::lower_bound(items_.begin(), items_.end(), name,
                       [](const auto& item, std::string_view n) { return item.first < n; });
  return it != items_.end() && it->first == name ? &it->second : nullptr;
}

std::optional<KvpParams> ParseKvp(std::string_view query) {
  KvpParams params;
  std::vector<std::pair<std::string, std::string>>& items = params.items_;
  items.reserve(static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq));
    // A name without '=' gets an empty value, so Find tells it apart from an absent one.
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    for (char& c : *key)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Empty names are dropped, as from the middle of "a=1&&b=2" or from "=x".
    if (!key->empty()) items.emplace_back(std::move(*key), std::move(*value));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // By name, the first of each name kept.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // unique keeps the first of a run, and the stable sort left each run in query order:
  // layers=a&LAYERS=b gives LAYERS the value a.
  items.erase(std::unique(items.begin(), items.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              items.end());
  return params;
}

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the & of an entity just written isn't escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// 0.1 is done at 15 digits, a third needs 16, and 17 are enough for any finite double.
std::string Decimal(double value) {
  char text[32];
  // The shortest of 15 to 17 digits that reads back the same.
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

const char* KindName(TileKind kind) { return kind == TileKind::kSatellite ? "satellite" : "map"; }

std::optional<TileKind> KindNamed(std::string_view name) {
  if (name == "satellite") return TileKind::kSatellite;
  if (name == "map") return TileKind::kMap;
  return std::nullopt;
}

double MercatorX(double fx) { return (2 * fx - 1) * kMercatorHalf; }
// Flipped, as y grows north and fy south: 0 gives +kMercatorHalf, 1 gives -kMercatorHalf.
double MercatorY(double fy) { return (1 - 2 * fy) * kMercatorHalf; }
double FractionX(double x) { return (x / kMercatorHalf + 1) / 2; }
double FractionY(double y) { return (1 - y / kMercatorHalf) / 2; }
double Longitude(double fx) { return 360 * fx - 180; }
double Latitude(double fy) { return std::atan(std::sinh(M_PI * (1 - 2 * fy))) * 180 / M_PI; }
double FractionOfLongitude(double lon) { return (lon + 180) / 360; }
double FractionOfLatitude(double lat) {
  // The tangent runs away at the poles, so latitude is held just short of them; the second clamp
  // then puts what lies beyond the map, such as 89 degrees, on its edge at 0.
  const double phi = std::clamp(lat, -89.9999, 89.9999) * M_PI / 180;
  return std::clamp((1 - std::asinh(std::tan(phi)) / M_PI) / 2, 0.0, 1.0);
}

// About 156543.03 m at z = 0, halved with each further matrix.
double CellSize(int z) { return 2 * kMercatorHalf / (256.0 * std::ldexp(1.0, z)); }
double ScaleDenominator(int z) { return CellSize(z) / 0.00028; }

int MatrixSetScale(std::string_view name) {
  if (name == kTileMatrixSet) return 1;
  if (name == kTileMatrixSetX2) return 2;
  return 0;
}

MatrixLimits LimitsOf(const Extent& extent, int z) {
  const double side = std::ldexp(1.0, z);
  const auto last = static_cast<int64_t>(side) - 1;
  // An edge at 1.0 would fall one past the last tile, so it is clamped back.
  const auto first_of = [&](double f) {
    return std::clamp(static_cast<int64_t>(std::floor(f * side)), int64_t{0}, last);
  };
  // The far edge is exclusive: at z = 2, an extent from 0.25 to 0.5 is column 1 alone, as ceil(2)
  // - 1 is 1. Clamping to first keeps at least one tile for an extent without width.
  const auto last_of = [&](double f, int64_t first) {
    return std::clamp(static_cast<int64_t>(std::ceil(f * side)) - 1, first, last);
  };
  MatrixLimits limits;
  limits.z = z;
  limits.min_col = first_of(extent.west);
  limits.max_col = last_of(extent.east, limits.min_col);
  limits.min_row = first_of(extent.north);
  limits.max_row = last_of(extent.south, limits.min_row);
  return limits;
}

const char* FormatOf(const TileSource& source, TileKind kind, const Extent& extent) {
  // The north-west tile of the lowest level stands for the whole kind.
  const MatrixLimits limits = LimitsOf(extent, extent.min_zoom - 1);
  if (auto tile = TileFromIndex(limits.min_col, limits.min_row, extent.min_zoom)) {
    if (auto body = source.Get(TileRequest{kind, std::move(*tile)})) {
      const std::string_view type = body->content_type;
      // The pointer is returned after body is gone, so the text must outlive the body.
      if (type == "image/jpeg" || type == "image/png") return body->content_type;
    }
  }
  return kind == TileKind::kSatellite ? "image/jpeg" : "image/png";
}

}  // namespace quilt::serve
