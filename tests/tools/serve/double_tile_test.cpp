// The @2x tiles through the responder, without a socket: each is the four
// tiles one zoom level deeper side by side at 512 pixels, a missing one
// filled from its nearest coarser ancestor, transparent (in PNG) where
// nothing covers it, with the plain route's validators and methods.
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

// A 256-pixel tile in four solid quarters (north-west, north-east,
// south-west, south-east), as PNG or JPEG.
std::string Quarters(const std::array<Colour, 4>& colours, bool jpeg) {
  std::vector<uint8_t> rgb(256 * 256 * 3);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      for (int c = 0; c < 3; ++c)
        rgb[(y * 256 + x) * 3 + c] = colours[(y >= 128 ? 2 : 0) + (x >= 128 ? 1 : 0)][c];
  std::string bytes;
  const bool ok = jpeg ? platform::EncodeJpeg(rgb, 256, 256, 95, platform::Chroma::kFull, bytes)
                       : platform::EncodePng(rgb, 256, 256, bytes);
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

}  // namespace
}  // namespace quilt::serve
