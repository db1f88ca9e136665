// core/web_geometry.h behind a pipe, for the oracle test: one request a line
// on stdin, one JSON answer a line on stdout, numbers to 17 digits.
//   point LNG LAT Z | bounds X Y Z | xybounds X Y Z | box W S E N Z |
//   xy LNG LAT | lnglat X Y | parent X Y Z | children X Y Z | neighbors X Y Z | quadkey X Y Z |
//   tile KEY
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/web_geometry.h"

namespace {

using namespace quilt::core;

// Formatted in fixed buffers: GCC 12 misreads chains of string
// concatenation as overlapping copies.
std::string Tile(const WebTile& t) {
  char text[80];
  std::snprintf(text, sizeof text, "[%lld,%lld,%d]", static_cast<long long>(t.x),
                static_cast<long long>(t.y), t.z);
  return text;
}

std::string Tiles(const std::vector<WebTile>& tiles) {
  std::string out = "[";
  for (const WebTile& t : tiles) {
    if (out.size() > 1) out += ',';
    out += Tile(t);
  }
  out += ']';
  return out;
}

std::string Answer(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "point") {
    double lng = 0, lat = 0;
    int z = 0;
    in >> lng >> lat >> z;
    return Tile(TileOfPoint({lng, lat}, z));
  }
  if (verb == "xy") {
    double lng = 0, lat = 0;
    in >> lng >> lat;
    const MercatorXY xy = MercatorOf({lng, lat});
    char text[80];
    std::snprintf(text, sizeof text, "[%.17g,%.17g]", xy.x, xy.y);
    return text;
  }
  if (verb == "lnglat") {
    MercatorXY m;
    in >> m.x >> m.y;
    const LngLat p = LngLatOfMercator(m);
    char text[80];
    std::snprintf(text, sizeof text, "[%.17g,%.17g]", p.lng, p.lat);
    return text;
  }
  if (verb == "box") {
    LngLatBox b;
    int z = 0;
    in >> b.west >> b.south >> b.east >> b.north >> z;
    std::string out = "[";
    for (const TileRect& r : TilesOfBox(b, z)) {
      char text[80];
      std::snprintf(text, sizeof text, "%s[%d,%d,%d,%d]", out.size() > 1 ? "," : "", r.first_column,
                    r.first_row, r.last_column, r.last_row);
      out += text;
    }
    out += ']';
    return out;
  }
  if (verb == "tile") {
    std::string key;
    in >> key;
    if (key == "-") key.clear();  // the world's empty key
    const auto t = WebTileOfQuadkey(key);
    return t ? Tile(*t) : "null";
  }
  WebTile t;
  in >> t.x >> t.y >> t.z;
  if (verb == "bounds") {
    const LngLatBox b = BoundsOfTile(t);
    char text[120];
    std::snprintf(text, sizeof text, "[%.17g,%.17g,%.17g,%.17g]", b.west, b.south, b.east, b.north);
    return text;
  }
  if (verb == "xybounds") {
    const MercatorBox b = MercatorBoundsOfTile(t);
    char text[120];
    std::snprintf(text, sizeof text, "[%.17g,%.17g,%.17g,%.17g]", b.left, b.bottom, b.right, b.top);
    return text;
  }
  if (verb == "parent") {
    const auto p = ParentOf(t);
    return p ? Tile(*p) : "null";
  }
  if (verb == "children") return Tiles(ChildrenOf(t));
  if (verb == "neighbors") return Tiles(NeighborsOf(t));
  if (verb == "quadkey") {
    std::string out = "\"";
    out += QuadkeyOf(t);
    out += '"';
    return out;
  }
  return "\"unknown request\"";
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) std::cout << Answer(line) << '\n';
  return 0;
}
