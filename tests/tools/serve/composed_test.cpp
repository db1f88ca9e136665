// Composed pictures through the responder, without a socket. An @2x tile is
// the four tiles one zoom level deeper side by side at 512 pixels, a missing
// one filled from its nearest coarser ancestor, transparent (in PNG) where
// nothing covers it, with the plain route's validators and methods; a WMS
// map asked TRANSPARENT keeps the alpha of its tiles and of where none is.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/jpeg.h"
#include "platform/png.h"
#include "serve/responder.h"
#include "tools/image_util.h"

namespace quilt::serve {
namespace {

using Colour = std::array<uint8_t, 3>;

// A tile, 256 pixels a side unless given, in four solid quarters (north-
// west, north-east, south-west, south-east), as PNG or JPEG.
std::string Quarters(const std::array<Colour, 4>& colours, bool jpeg, int side = 256) {
  std::vector<uint8_t> rgb(static_cast<size_t>(side) * side * 3);
  const int half = side / 2;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      for (int c = 0; c < 3; ++c)
        rgb[(static_cast<size_t>(y) * side + x) * 3 + c] =
            colours[(y >= half ? 2 : 0) + (x >= half ? 1 : 0)][c];
  std::string bytes;
  const bool ok = jpeg ? platform::EncodeJpeg(rgb, side, side, 95, platform::Chroma::kFull, bytes)
                       : platform::EncodePng(rgb, side, side, bytes);
  EXPECT_TRUE(ok);
  return bytes;
}
std::string Solid(Colour colour, bool jpeg = false) {
  return Quarters({colour, colour, colour, colour}, jpeg);
}

// Tiles by kind and Quilt name.
class Tiles final : public TileSource {
 public:
  explicit Tiles(std::map<std::string, std::string> map,
                 std::map<std::string, std::string> sat = {})
      : map_(std::move(map)), satellite_(std::move(sat)) {}
  std::optional<TileBody> Get(const TileRequest& request) const override {
    const auto& tiles = request.kind == TileKind::kMap ? map_ : satellite_;
    const auto it = tiles.find(request.tile.name);
    if (it == tiles.end()) return std::nullopt;
    TileBody body;
    body.bytes = it->second;
    body.content_type = ContentTypeOf(body.bytes);
    body.etag = "\"" + it->first + "\"";
    return body;
  }
  std::optional<Extent> Coverage(TileKind) const override { return Extent{}; }

 private:
  std::map<std::string, std::string> map_, satellite_;
};

Response Answer(const TileSource& source, const std::string& target, const std::string& method,
                const std::string& fields = "") {
  const std::string wire = method + " " + target + " HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n";
  RequestHead head;
  size_t consumed = 0;
  std::string reason;
  EXPECT_EQ(ParseHead(wire, head, consumed, reason), HeadStatus::kComplete);
  return Respond(head, source, ServeOptions{}, "127.0.0.1:1");
}
Response Get(const TileSource& source, const std::string& target, const std::string& fields = "") {
  return Answer(source, target, "GET", fields);
}

const Colour kNw{200, 10, 10}, kNe{10, 200, 10}, kSw{10, 10, 200}, kSe{200, 200, 10};
// Web tile 1/1/0 is Quilt's tr; its children at zoom level 3 are trq (north-
// west), trr (north-east), trt (south-west) and trs (south-east).
std::map<std::string, std::string> Children() {
  return {{"trq", Solid(kNw)}, {"trr", Solid(kNe)}, {"trt", Solid(kSw)}, {"trs", Solid(kSe)}};
}

// The expected colour of each 256-pixel quarter of the @2x tile, or nothing
// where it must be transparent; every pixel is checked.
void ExpectQuarters(const Response& r, const std::array<std::optional<Colour>, 4>& quarters) {
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  test::Image image;
  ASSERT_TRUE(test::DecodePng(r.body, image));
  ASSERT_EQ(image.width, 512);
  ASSERT_EQ(image.height, 512);
  int wrong = 0;
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      const auto& want = quarters[(y >= 256 ? 2 : 0) + (x >= 256 ? 1 : 0)];
      const uint8_t* got = image.At(x, y);
      if (!want) {
        wrong += image.AlphaAt(x, y) != 0;
      } else {
        wrong += image.AlphaAt(x, y) != 255 || got[0] != (*want)[0] || got[1] != (*want)[1] ||
                 got[2] != (*want)[2];
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(DoubleTileTest, TheFourChildrenSideBySideInEveryNumbering) {
  const Tiles source(Children());
  const Response xyz = Get(source, "/map/1/1/0@2x.png");
  ExpectQuarters(xyz, {kNw, kNe, kSw, kSe});
  // Opaque throughout: an RGB PNG (colour type 2, the header's byte 25).
  ASSERT_GT(xyz.body.size(), 25u);
  EXPECT_EQ(xyz.body[25], 2);
  // TMS counts rows from the south (z 1 has two), a quadkey's digit 1 is
  // the north-east quarter; either extension names the same tile.
  for (const char* same : {"/tms/map/1/1/1@2x.png", "/quadkey/map/1@2x.png", "/map/1/1/0@2x.jpg"})
    EXPECT_EQ(Get(source, same).body, xyz.body) << same;
  // Without @2x the plain tile, which this source lacks.
  EXPECT_EQ(Get(source, "/map/1/1/0.png").status, 404);
  EXPECT_EQ(Get(source, "/map/1/1/0@3x.png").status, 400);
}

TEST(DoubleTileTest, AMissingChildComesFromItsNearestAncestor) {
  const Colour p_nw{1, 2, 3}, p_ne{4, 5, 6}, p_sw{7, 8, 9}, p_se{90, 60, 30}, root{50, 50, 50};
  struct Case {
    const char* what;
    std::map<std::string, std::string> tiles;
    std::array<std::optional<Colour>, 4> quarters;
  };
  std::vector<Case> cases;
  // trs is missing: its ground is the south-east quarter of tr, enlarged.
  cases.push_back({"parent", Children(), {kNw, kNe, kSw, p_se}});
  cases.back().tiles.erase("trs");
  cases.back().tiles["tr"] = Quarters({p_nw, p_ne, p_sw, p_se}, false);
  // Without tr either, the root's (t) quarter over that ground.
  cases.push_back({"root", Children(), {kNw, kNe, kSw, root}});
  cases.back().tiles.erase("trs");
  cases.back().tiles["t"] = Solid(root);
  // Without any ancestor, nothing covers it: transparent.
  cases.push_back({"none", Children(), {kNw, kNe, kSw, std::nullopt}});
  cases.back().tiles.erase("trs");
  // Only the tile itself: each quarter of it enlarged twice.
  cases.push_back(
      {"itself", {{"tr", Quarters({p_nw, p_ne, p_sw, p_se}, false)}}, {p_nw, p_ne, p_sw, p_se}});
  // A store of 512-pixel tiles: tr's own quarters at their full detail.
  cases.push_back({"itself at 512",
                   {{"tr", Quarters({p_nw, p_ne, p_sw, p_se}, false, 512)}},
                   {p_nw, p_ne, p_sw, p_se}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Tiles source(c.tiles);
    const Response r = Get(source, "/map/1/1/0@2x.png");
    ExpectQuarters(r, c.quarters);
    // Transparent pixels make an RGBA PNG (colour type 6).
    ASSERT_GT(r.body.size(), 25u);
    EXPECT_EQ(r.body[25], c.quarters[3] ? 2 : 6);
  }
  // Where neither a child nor an ancestor is, there is no tile: 1/0/1 is
  // tt, whose children and ancestors (tt, t) the source lacks.
  const Tiles source(Children());
  EXPECT_EQ(Get(source, "/map/1/0/1@2x.png").status, 404);
}

TEST(DoubleTileTest, SatelliteIsJpegAndValidatorsAndMethodsAreThePlainRoutes) {
  std::map<std::string, std::string> jpegs;
  for (const auto& [name, colour] :
       std::map<std::string, Colour>{{"trq", kNw}, {"trr", kNe}, {"trt", kSw}, {"trs", kSe}})
    jpegs[name] = Solid(colour, true);
  const Tiles source({}, jpegs);
  const Response r = Get(source, "/satellite/1/1/0@2x.jpg");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
  test::Image image;
  ASSERT_TRUE(test::DecodeJpeg(r.body, image));
  ASSERT_EQ(image.width, 512);
  // Quarter centres, within JPEG's loss of two encodings.
  const std::array<std::pair<int, Colour>, 4> centres = {{{128 * 512 + 128, kNw},
                                                          {128 * 512 + 384, kNe},
                                                          {384 * 512 + 128, kSw},
                                                          {384 * 512 + 384, kSe}}};
  for (const auto& [at, colour] : centres)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(image.rgb[at * 3 + c], colour[c], 6) << at;
  // The map kind of the same name holds nothing.
  EXPECT_EQ(Get(source, "/map/1/1/0@2x.png").status, 404);

  const std::string tag = r.Header("ETag");
  ASSERT_EQ(tag.size(), 19u) << tag;                               // quoted, d and 16 hex digits
  EXPECT_EQ(Get(source, "/satellite/1/1/0@2x.jpg").body, r.body);  // the same bytes each time
  const Response not_modified =
      Get(source, "/satellite/1/1/0@2x.jpg", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.Header("ETag"), tag);
  EXPECT_TRUE(not_modified.body.empty());
  EXPECT_EQ(Get(source, "/satellite/1/1/0@2x.jpg", "If-None-Match: \"other\"\r\n").status, 200);
  const Response head = Answer(source, "/satellite/1/1/0@2x.jpg", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(head.Header("ETag"), tag);
  EXPECT_TRUE(head.body.empty());
  const Response part = Get(source, "/satellite/1/1/0@2x.jpg", "Range: bytes=0-3\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, r.body.substr(0, 4));
}

// The same tiles from a source that may block: an @2x tile is then never
// composed at hand but asked for later (on the slow pool), whole.
class SlowTiles final : public TileSource {
 public:
  explicit SlowTiles(const Tiles& inner) : inner_(inner) {}
  std::optional<TileBody> Get(const TileRequest& request) const override {
    return inner_.Get(request);
  }
  bool MayBlock() const override { return true; }
  std::optional<Extent> Coverage(TileKind kind) const override { return inner_.Coverage(kind); }

 private:
  const Tiles& inner_;
};

TEST(DoubleTileTest, ASlowSourceComposesOnlyWhenAskedLater) {
  const Tiles tiles(Children());
  const SlowTiles slow(tiles);
  const std::string wire = "GET /map/1/1/0@2x.png HTTP/1.1\r\nHost: h\r\n\r\n";
  RequestHead head;
  size_t consumed = 0;
  std::string reason;
  ASSERT_EQ(ParseHead(wire, head, consumed, reason), HeadStatus::kComplete);
  TileRequest waiting;
  EXPECT_FALSE(TryRespond(head, slow, ServeOptions{}, "127.0.0.1:1", waiting));
  EXPECT_EQ(waiting.scale, 2);
  EXPECT_EQ(waiting.tile.name, "tr");
  const Response r = RespondWith(head, slow.Reply(waiting), slow, ServeOptions{}, "127.0.0.1:1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Get(tiles, "/map/1/1/0@2x.png").body);
}

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// TileJSON, WMTS and OGC API offer the @2x tiles as 512-pixel tiles of the
// same matrices; their tile addresses answer what the @2x route does.
TEST(DoubleTileTest, TheServicesOfferThe512PixelTiles) {
  const Tiles source(Children());
  const std::string large = Get(source, "/map/1/1/0@2x.png").body;
  ASSERT_FALSE(large.empty());
  // Matrix 0's cell: 2 pi 6378137 / 256 m, so 78271.51696402048 m at 512
  // pixels, and a scale denominator of that over 0.28 mm.
  struct Case {
    std::string target;
    std::vector<std::string> parts;  // the body holds each
    std::vector<std::string> not_parts = {};
  };
  const std::vector<Case> documents = {
      {"/map@2x.json", {"\"tiles\":[\"http://h/map/{z}/{x}/{y}@2x.png\"]", "\"tileSize\":512"}},
      {"/map.json", {"\"tiles\":[\"http://h/map/{z}/{x}/{y}.png\"]"}, {"tileSize"}},
      {"/wmts/1.0.0/WMTSCapabilities.xml",
       {"<TileMatrixSet>WebMercatorQuad</TileMatrixSet>",
        "<TileMatrixSet>WebMercatorQuadx2</TileMatrixSet>",
        "<ows:Identifier>WebMercatorQuadx2</ows:Identifier>", "<TileWidth>512</TileWidth>",
        "<ScaleDenominator>279541132.0143589</ScaleDenominator>",
        "<ScaleDenominator>559082264.0287178</ScaleDenominator>"}},
      {"/ogc/tileMatrixSets", {"\"id\":\"WebMercatorQuad\"", "\"id\":\"WebMercatorQuadx2\""}},
      {"/ogc/tileMatrixSets/WebMercatorQuadx2",
       {"\"tileWidth\":512", "\"cellSize\":78271.51696402048",
        "\"scaleDenominator\":279541132.0143589"},
       {"wellKnownScaleSet"}},
      {"/ogc/collections/map/map/tiles",
       {"/ogc/collections/map/map/tiles/WebMercatorQuad\"",
        "/ogc/collections/map/map/tiles/WebMercatorQuadx2\""}},
      {"/ogc/collections/map/map/tiles/WebMercatorQuadx2",
       {"/ogc/tileMatrixSets/WebMercatorQuadx2\"",
        "/ogc/collections/map/map/tiles/WebMercatorQuadx2/{tileMatrix}/{tileRow}/{tileCol}"}},
  };
  for (const Case& c : documents) {
    const Response r = Get(source, c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    for (const std::string& part : c.parts) EXPECT_TRUE(Holds(r.body, part)) << c.target << part;
    for (const std::string& part : c.not_parts)
      EXPECT_FALSE(Holds(r.body, part)) << c.target << part;
  }
  for (const char* tile :
       {"/wmts/1.0.0/map/default/WebMercatorQuadx2/1/0/1.png",
        "/wmts?SERVICE=WMTS&REQUEST=GetTile&VERSION=1.0.0&LAYER=map&STYLE=default"
        "&TILEMATRIXSET=WebMercatorQuadx2&TILEMATRIX=1&TILEROW=0&TILECOL=1&FORMAT=image/png",
        "/ogc/collections/map/map/tiles/WebMercatorQuadx2/1/0/1"})
    EXPECT_EQ(Get(source, tile).body, large) << tile;
  EXPECT_EQ(Get(source, "/wmts/1.0.0/map/default/WebMercatorQuadx3/1/0/1.png").status, 404);
  EXPECT_EQ(Get(source, "/ogc/collections/map/map/tiles/WebMercatorQuadx3/1/0/1").status, 404);
}

// A WMS map of tile tr's square at its own 256 pixels (zoom level 2), and of
// the north half of the world (tq and tr) at 512 x 256.
TEST(ComposedAlphaTest, WmsKeepsTheTilesAlphaAndWhereNoneIs) {
  // tr: its west half opaque, its east half transparent.
  const Colour west{30, 140, 220};
  std::vector<uint8_t> rgba(256 * 256 * 4, 0);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 128; ++x) {
      uint8_t* p = &rgba[(y * 256 + x) * 4];
      p[0] = west[0], p[1] = west[1], p[2] = west[2], p[3] = 255;
    }
  }
  std::string tr;
  ASSERT_TRUE(platform::EncodePngWithAlpha(rgba, 256, 256, tr));
  const Tiles source({{"tr", tr}});
  const std::string map =
      "/wms?SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=map&STYLES=&CRS=EPSG:3857"
      "&FORMAT=image/png&BBOX=";
  const std::string square = "0,0,20037508.342789244,20037508.342789244&WIDTH=256&HEIGHT=256";
  const std::string north =
      "-20037508.342789244,0,20037508.342789244,20037508.342789244&WIDTH=512&HEIGHT=256";
  const Colour ground{0x10, 0x20, 0x30};
  struct Case {
    std::string query;
    int width;
    // What each 128-pixel column band shows: a colour (opaque) or nothing
    // (transparent).
    std::vector<std::optional<Colour>> bands;
  };
  const std::vector<Case> cases = {
      {square + "&TRANSPARENT=TRUE", 256, {west, std::nullopt}},
      {square + "&TRANSPARENT=FALSE&BGCOLOR=0x102030", 256, {west, ground}},
      {square + "&BGCOLOR=0x102030", 256, {west, ground}},
      // tq and the root t are missing: nothing covers the west half.
      {north + "&TRANSPARENT=TRUE", 512, {std::nullopt, std::nullopt, west, std::nullopt}},
      {north + "&BGCOLOR=0x102030", 512, {ground, ground, west, ground}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Response r = Get(source, map + c.query);
    ASSERT_EQ(r.status, 200);
    test::Image image;
    ASSERT_TRUE(test::DecodePng(r.body, image));
    ASSERT_EQ(image.width, c.width);
    int wrong = 0;
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const auto& want = c.bands[static_cast<size_t>(x / 128)];
        const uint8_t* got = image.At(x, y);
        wrong += want ? image.AlphaAt(x, y) != 255 || got[0] != (*want)[0] ||
                            got[1] != (*want)[1] || got[2] != (*want)[2]
                      : image.AlphaAt(x, y) != 0;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace quilt::serve
