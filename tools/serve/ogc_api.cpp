// OGC API - Tiles: the landing page, conformance, the collections (one per
// kind the source holds), their map tilesets and tiles, and the
// WebMercatorQuad tile matrix set and its 512-pixel twin WebMercatorQuadx2
// (the @2x tiles), as JSON.
#include <string>
#include <vector>

#include "core/limits.h"
#include "serve/ogc.h"
#include "serve/ogc_common.h"

// GCC 12 misreads chains of string concatenation as overlapping copies.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace quilt::serve {
namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kTmsUri = "http://www.opengis.net/def/tilematrixset/OGC/1.0/WebMercatorQuad";
constexpr const char* kCrs3857 = "http://www.opengis.net/def/crs/EPSG/0/3857";
constexpr const char* kCrs84 = "http://www.opengis.net/def/crs/OGC/1.3/CRS84";
constexpr const char* kRel = "http://www.opengis.net/def/rel/ogc/1.0/";

// Takes finished JSON text; nothing checks it, so builders place their own commas and braces.
OgcAnswer Json(std::string body, int status = 200) {
  OgcAnswer answer;
  answer.status = status;
  answer.content_type = kJson;
  answer.body = std::move(body);
  return answer;
}

OgcAnswer NotFound() {
  return Json("{\"code\":\"NotFound\",\"description\":\"no such resource\"}\n", 404);
}

// Joins the values as they are, without escaping, so none may hold a quote or a backslash. A null
// title and a false templated leave their fields out.
std::string Link(const std::string& href, const std::string& rel, const char* type,
                 const char* title = nullptr, bool templated = false) {
  std::string link = "{\"href\":\"" + href + "\",\"rel\":\"" + rel + "\",\"type\":\"" + type + "\"";
  if (title) link += ",\"title\":\"" + std::string(title) + "\"";
  if (templated) link += ",\"templated\":true";
  return link + "}";
}

// In the order west, south, east, north, turned from map fractions into degrees. The whole map, 0
// to 1 both ways, gives about -180, -85.05, 180, 85.05.
std::string Bbox(const Extent& e) {
  return "[" + Decimal(Longitude(e.west)) + "," + Decimal(Latitude(e.south)) + "," +
         Decimal(Longitude(e.east)) + "," + Decimal(Latitude(e.north)) + "]";
}

// Used both as an item of the collection list and as a whole answer, so it ends without a line
// break; the caller adds one for the latter.
std::string Collection(TileKind kind, const Extent& extent, const std::string& base) {
  const std::string name = KindName(kind);
  const std::string self = base + "/ogc/collections/" + name;
  return "{\"id\":\"" + name + "\",\"title\":\"Quilt " + name +
         "\",\"extent\":{\"spatial\":{\"bbox\":[" + Bbox(extent) + "],\"crs\":\"" + kCrs84 +
         "\"}},\"dataType\":\"map\",\"links\":[" + Link(self, "self", kJson) + "," +
         Link(self + "/map/tiles", std::string(kRel) + "tilesets-map", kJson, "map tilesets") +
         "]}";
}

// A scale other than 2 gets the plain set's name, so a 0 from MatrixSetScale has to be turned away
// before it comes here.
const char* SetName(int scale) { return scale == 2 ? kTileMatrixSetX2 : kTileMatrixSet; }

// The registered URI of WebMercatorQuad under a name; its twin has none,
// only its link.
std::string SetUri(int scale, const char* name = "tileMatrixSetURI") {
  // The field brings its own leading comma, so the twin's empty text leaves no stray comma behind
  // the field before it.
  return scale == 2 ? std::string() : ",\"" + std::string(name) + "\":\"" + kTmsUri + "\"";
}

// A tile matrix set's id, title and URI, the fields the list and the set share.
std::string SetHead(int scale) {
  return std::string("\"id\":\"") + SetName(scale) + "\",\"title\":\"" +
         (scale == 2 ? "Google Maps Compatible for the World, 512-pixel tiles"
                     : "Google Maps Compatible for the World") +
         "\"" + SetUri(scale, "uri");
}

// The short form for the list of tilesets. Its self link leads to what Tileset answers in full, so
// both build the address from the same parts.
std::string TilesetSummary(TileKind kind, const std::string& base, int scale) {
  const std::string self =
      base + "/ogc/collections/" + KindName(kind) + "/map/tiles/" + SetName(scale);
  return "{\"title\":\"Quilt " + std::string(KindName(kind)) +
         "\",\"dataType\":\"map\",\"crs\":\"" + kCrs3857 + "\"" + SetUri(scale) + ",\"links\":[" +
         Link(self, "self", kJson) + "," +
         Link(base + "/ogc/tileMatrixSets/" + SetName(scale), std::string(kRel) + "tiling-scheme",
              kJson) +
         "]}";
}

// Describes one kind's tiles in one matrix set. Both scales get the same limits, since the twin's
// matrices have the same rows and columns and differ only in pixels.
std::string Tileset(const TileSource& source, TileKind kind, const Extent& extent,
                    const std::string& base, int scale) {
  const std::string self =
      base + "/ogc/collections/" + KindName(kind) + "/map/tiles/" + SetName(scale);
  std::string limits;
  // Matrix ids are one below Quilt's zoom levels: an extent of levels 1 to 15 lists matrices 0 to
  // 14.
  for (int z = extent.min_zoom - 1; z <= extent.max_zoom - 1; ++z) {
    const MatrixLimits l = LimitsOf(extent, z);
    if (!limits.empty()) limits += ",";
    limits += "{\"tileMatrix\":\"" + std::to_string(z) +
              "\",\"minTileRow\":" + std::to_string(l.min_row) +
              ",\"maxTileRow\":" + std::to_string(l.max_row) +
              ",\"minTileCol\":" + std::to_string(l.min_col) +
              ",\"maxTileCol\":" + std::to_string(l.max_col) + "}";
  }
  // Fractions grow southward but metres grow northward, so south, the larger fraction, gives the
  // smaller y that lowerLeft needs. The braces in the item link are a template for the client to
  // fill, hence the true. FormatOf asks the source for a tile, so this answer costs more than the
  // summary.
  return "{\"title\":\"Quilt " + std::string(KindName(kind)) +
         "\",\"dataType\":\"map\",\"crs\":\"" + kCrs3857 + "\"" + SetUri(scale) +
         ",\"boundingBox\":{\"lowerLeft\":[" + Decimal(MercatorX(extent.west)) + "," +
         Decimal(MercatorY(extent.south)) + "],\"upperRight\":[" + Decimal(MercatorX(extent.east)) +
         "," + Decimal(MercatorY(extent.north)) + "],\"crs\":\"" + kCrs3857 +
         "\"},\"tileMatrixSetLimits\":[" + limits + "],\"links\":[" + Link(self, "self", kJson) +
         "," +
         Link(base + "/ogc/tileMatrixSets/" + SetName(scale), std::string(kRel) + "tiling-scheme",
              kJson) +
         "," +
         Link(self + "/{tileMatrix}/{tileRow}/{tileCol}", "item", FormatOf(source, kind, extent),
              "tiles", true) +
         "]}\n";
}

// At scale 2 the tiles have twice the pixels and the cells half the size, so a tile covers the
// same ground: at z = 0, 256 cells of 156543.03 m or 512 of 78271.52 m both span the map's
// 40075016.69 m.
std::string TileMatrixSet(int scale) {
  const std::string tile = std::to_string(256 * scale);
  std::string matrices;
  // Stops at kMaxTileZoom - 1, Quilt's level kMaxTileZoom; the tile route below has the same
  // bound, so a matrix listed here is one it accepts.
  for (int z = 0; z < core::kMaxTileZoom; ++z) {
    // Tiles along one side: 1 at z = 0, 8 at z = 3. The 64-bit one keeps the shift within range
    // past z = 30.
    const std::string side = std::to_string(int64_t{1} << z);
    if (!matrices.empty()) matrices += ",";
    // The origin is the north-west corner, x before y to agree with orderedAxes below.
    matrices += "{\"id\":\"" + std::to_string(z) +
                "\",\"scaleDenominator\":" + Decimal(ScaleDenominator(z) / scale) +
                ",\"cellSize\":" + Decimal(CellSize(z) / scale) +
                ",\"cornerOfOrigin\":\"topLeft\",\"pointOfOrigin\":[-20037508.3427892,"
                "20037508.3427892],\"tileWidth\":" +
                tile + ",\"tileHeight\":" + tile + ",\"matrixWidth\":" + side +
                ",\"matrixHeight\":" + side + "}";
  }
  // The well-known scale set has 256-pixel tiles only.
  return "{" + SetHead(scale) + ",\"crs\":\"" + kCrs3857 + "\",\"orderedAxes\":[\"X\",\"Y\"]" +
         (scale == 2 ? ""
                     : ",\"wellKnownScaleSet\":\"http://www.opengis.net/def/"
                       "wkss/OGC/1.0/GoogleMapsCompatible\"") +
         ",\"tileMatrices\":[" + matrices + "]}\n";
}

// The parts, a trailing slash's empty one left off.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts = SplitPath(path);
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

}  // namespace

// Walks down the path part by part. Each level answers or refuses before a deeper part is read, so
// the order of the size checks is what keeps the indexing in bounds. A tile is only named in the
// answer, for the caller to fetch; everything else comes back as complete JSON.
OgcAnswer AnswerOgcApi(std::string_view path, const TileSource& source, const std::string& base) {
  // AnswerOgc passes only /ogc or paths below it, so there is a leading slash to drop and at least
  // one part.
  const std::vector<std::string_view> parts = Split(path.substr(1));  // "ogc", ...
  const std::string root = base + "/ogc";
  if (parts.size() == 1) {
    // Conformance and collections are each linked twice, under a short relation and under the
    // OGC's full URI, so a client that looks for either form finds them.
    return Json(
        "{\"title\":\"Quilt\",\"description\":\"Map tiles of quilt serve\",\"links\":[" +
        Link(root, "self", kJson) + "," + Link(root + "/conformance", "conformance", kJson) + "," +
        Link(root + "/conformance", std::string(kRel) + "conformance", kJson) + "," +
        Link(root + "/collections", "data", kJson) + "," +
        Link(root + "/collections", std::string(kRel) + "data", kJson) + "," +
        Link(root + "/tileMatrixSets", std::string(kRel) + "tiling-schemes", kJson) + "]}\n");
  }
  // A longer path under conformance isn't refused here; it falls through to the collections test
  // and ends as a 404 there.
  if (parts[1] == "conformance" && parts.size() == 2) {
    const std::string common = "http://www.opengis.net/spec/ogcapi-common-1/1.0/conf/";
    const std::string tiles = "http://www.opengis.net/spec/ogcapi-tiles-1/1.0/conf/";
    // Clients choose what to ask for by these classes, so the list has to change along with the
    // resources and tile formats served.
    return Json("{\"conformsTo\":[\"" + common + "core\",\"" + common + "landing-page\",\"" +
                common + "json\",\"" + tiles + "core\",\"" + tiles + "tileset\",\"" + tiles +
                "tilesets-list\",\"" + tiles + "geodata-tilesets\",\"" + tiles + "png\",\"" +
                tiles +
                "jpeg\",\"http://www.opengis.net/spec/tms/2.0/conf/"
                "json-tilematrixset\"]}\n");
  }
  if (parts[1] == "tileMatrixSets") {
    if (parts.size() == 2) {
      std::string sets;
      for (const int scale : {1, 2}) {
        // Only the second entry starts with a comma, so scale 1 has to come first in the loop.
        sets += std::string(scale == 1 ? "{" : ",{") + SetHead(scale) + ",\"links\":[" +
                Link(root + "/tileMatrixSets/" + SetName(scale), "self", kJson) + "]}";
      }
      return Json("{\"tileMatrixSets\":[" + sets + "]}\n");
    }
    // A scale of 0 means the name is neither of the two sets; that and any deeper path end in the
    // 404 below.
    if (parts.size() == 3 && MatrixSetScale(parts[2]) != 0)
      return Json(TileMatrixSet(MatrixSetScale(parts[2])));
    return NotFound();
  }
  if (parts[1] != "collections") return NotFound();
  if (parts.size() == 2) {
    std::string list;
    for (TileKind kind : {TileKind::kSatellite, TileKind::kMap}) {
      // A kind without coverage is left out. With neither kind present the list is empty and the
      // status still 200.
      if (auto extent = source.Coverage(kind)) {
        if (!list.empty()) list += ",";
        list += Collection(kind, *extent, base);
      }
    }
    return Json("{\"links\":[" + Link(root + "/collections", "self", kJson) +
                "],\"collections\":[" + list + "]}\n");
  }
  const auto kind = KindNamed(parts[2]);
  if (!kind) return NotFound();
  // A known kind that the source has no tiles of is a 404, like an unknown name. Past this point
  // the extent can be relied on.
  const std::optional<Extent> extent = source.Coverage(*kind);
  if (!extent) return NotFound();
  if (parts.size() == 3) return Json(Collection(*kind, *extent, base) + "\n");
  // The size is tested before parts[4] is read; /map alone has four parts and is refused.
  if (parts[3] != "map" || parts.size() < 5 || parts[4] != "tiles") return NotFound();
  // parts[2] can go into the link as it came, because KindNamed matched it exactly.
  if (parts.size() == 5)
    return Json("{\"links\":[" +
                Link(root + "/collections/" + std::string(parts[2]) + "/map/tiles", "self", kJson) +
                "],\"tilesets\":[" + TilesetSummary(*kind, base, 1) + "," +
                TilesetSummary(*kind, base, 2) + "]}\n");
  const int scale = MatrixSetScale(parts[5]);
  if (scale == 0) return NotFound();
  if (parts.size() == 6) return Json(Tileset(source, *kind, *extent, base, scale));
  // Six parts name the tileset and nine a tile; a matrix or a row without the rest is a 404.
  if (parts.size() != 9) return NotFound();
  // {tileMatrix}/{tileRow}/{tileCol}
  const auto z = UnsignedNumber(parts[6]), row = UnsignedNumber(parts[7]),
             col = UnsignedNumber(parts[8]);
  // Text that is no unsigned number is a 400, while a number outside the matrices is a 404 further
  // down.
  if (!z || !row || !col)
    return Json(
        "{\"code\":\"InvalidParameterValue\",\"description\":\"tile coordinates are "
        "unsigned integers\"}\n",
        400);
  std::optional<TileId> tile;
  // The bound on z comes before the cast, so a huge number can't be cut down to a valid int. The
  // path has the row first but TileFromIndex takes the column first, and Quilt's level: 3/2/5 is
  // column 5, row 2, level 4.
  if (*z < core::kMaxTileZoom) tile = TileFromIndex(*col, *row, static_cast<int>(*z) + 1);
  if (!tile) return NotFound();
  // Static, because the answer below carries only its address: it is built on the first tile
  // request and outlives every answer that points to it.
  static const OgcAnswer kNoTile =
      Json("{\"code\":\"NotFound\",\"description\":\"no such tile\"}\n", 404);
  OgcAnswer answer;
  // The scale travels with the request, so the twin set gets the 512-pixel version of the same
  // tile.
  answer.tile = TileRequest{*kind, std::move(*tile), scale};
  answer.missing = &kNoTile;
  return answer;
}

}  // namespace quilt::serve
