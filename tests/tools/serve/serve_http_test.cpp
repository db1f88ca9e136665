// quilt serve for web clients: the XYZ, TMS and quadkey routes, TileJSON,
// HTTP semantics (HEAD, validators, ranges, CORS, status codes), listening,
// and robustness against idle, dripping, pipelining and oversized clients and
// against what a store may hold besides tiles.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/cache_format.h"
#include "serve/http.h"
#include "serve/routes.h"
#include "serve/server.h"
#include "serve/synthetic_tile.h"
#include "serve/tile_source.h"
#include "support/cache_files.h"
#include "support/http_client.h"
#include "support/scratch.h"
#include "tools/serve/server_fixture.h"

namespace quilt::serve {
namespace {

using testing::HttpClient;

// ---- Pure pieces -------------------------------------------------------------

TEST(RouteTest, WebNumberingsNameQuiltTiles) {
  struct Case {
    const char* target;
    TileKind kind;
    const char* name;  // the Quilt tile name expected
  };
  // XYZ (1, 3) at z 2 is zoom level 3, column 1, row 3: the top half of the
  // columns and the lower half of the rows gives t, then lower right s. TMS
  // counts rows from the south: row 3 of 4 is TMS row 0. Quadkey 23: 2 is
  // (x 0, y 1) = t, 3 is (1, 1) = s. The quadkey 213 is x 3, y 5 at z 3.
  const Case cases[] = {
      {"/satellite/2/1/3.jpg", TileKind::kSatellite, "tts"},
      {"/map/2/1/3.png", TileKind::kMap, "tts"},
      {"/satellite/2/1/3.png", TileKind::kSatellite, "tts"},  // the bytes tell the type
      {"/tms/satellite/2/1/0.jpg", TileKind::kSatellite, "tts"},
      {"/tms/map/2/1/3.png", TileKind::kMap, "tqr"},
      {"/quadkey/satellite/23.jpg", TileKind::kSatellite, "tts"},
      {"/quadkey/map/213.png", TileKind::kMap, "ttrs"},
      {"/map/0/0/0.png", TileKind::kMap, "t"},
      {"/quadkey/map/.png", TileKind::kMap, "t"},
      {"/tms/map/0/0/0.png", TileKind::kMap, "t"},
      {"http://127.0.0.1:8470/satellite/1/1/0.jpg", TileKind::kSatellite, "tr"},
      {"/kh?n=404&v=1&t=trtqr", TileKind::kSatellite, "trtqr"},
      {"/kh?n=404&v=1&t=%74r", TileKind::kSatellite, "tr"},
      {"/mt?n=404&v=w2.52&x=9&y=4&zoom=13", TileKind::kMap, "trtqr"},
  };
  for (const Case& c : cases) {
    const Route route = ParseRoute(c.target);
    ASSERT_EQ(route.kind, RouteKind::kTile) << c.target;
    EXPECT_EQ(route.tile.kind, c.kind) << c.target;
    EXPECT_EQ(route.tile.tile.name, c.name) << c.target;
  }
  // The quadkey 213 tile is column 3, row 5 of zoom level 4.
  const Route bing = ParseRoute("/quadkey/map/213.png");
  EXPECT_EQ(bing.tile.tile.zoom, 4);
  EXPECT_EQ(bing.tile.tile.column, 3);
  EXPECT_EQ(bing.tile.tile.row, 5);
  // z 26 is Quilt's deepest zoom level, 27.
  EXPECT_EQ(ParseRoute("/satellite/26/67108863/0.jpg").tile.tile.zoom, 27);
}

TEST(RouteTest, OtherTargetsAreNotFoundOrBad) {
  const std::pair<const char*, RouteKind> cases[] = {
      {"/satellite/1/2/0.jpg", RouteKind::kNotFound},  // off the map
      {"/satellite/1/0/2.jpg", RouteKind::kNotFound},
      {"/tms/satellite/1/0/2.jpg", RouteKind::kNotFound},
      {"/satellite/27/0/0.jpg", RouteKind::kNotFound},  // deeper than zoom level 27
      {"/terrain/1/0/0.jpg", RouteKind::kNotFound},
      {"/satellite/1/0.jpg", RouteKind::kNotFound},
      {"/nothing", RouteKind::kNotFound},
      {"/kh?t=bad", RouteKind::kNotFound},
      {"/satellite/a/0/0.jpg", RouteKind::kBad},
      {"/satellite/1/-1/0.jpg", RouteKind::kBad},
      {"/satellite/1/0/0.gif", RouteKind::kBad},
      {"/satellite/1/0/0", RouteKind::kBad},
      {"/quadkey/satellite/14.jpg", RouteKind::kBad},
      {"/kh?t=%zz", RouteKind::kBad},
      {"relative", RouteKind::kBad},
      {"/", RouteKind::kViewer},
      {"/satellite.json", RouteKind::kTileJson},
      {"/map.json", RouteKind::kTileJson},
      {"/leaflet/leaflet.js", RouteKind::kLeaflet},
      {"/leaflet/images/layers.png", RouteKind::kLeaflet},
      {"/leaflet/../../etc/passwd", RouteKind::kNotFound},
      {"/leaflet/.hidden", RouteKind::kNotFound},
  };
  for (const auto& [target, kind] : cases) EXPECT_EQ(ParseRoute(target).kind, kind) << target;
}

TEST(HttpTest, ParsesHeadsAndRefusesMalformedOnes) {
  RequestHead head;
  size_t consumed = 0;
  std::string reason;
  const std::string good =
      "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\nIf-None-Match: \"x\"\r\n"
      "Range: bytes=1-2\r\n\r\nGET /b";
  ASSERT_EQ(ParseHead(good, head, consumed, reason), HeadStatus::kComplete);
  EXPECT_EQ(consumed, good.size() - 6);
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.target, "/a");
  EXPECT_FALSE(head.keep_alive);
  EXPECT_EQ(head.if_none_match, "\"x\"");
  EXPECT_EQ(head.range, "bytes=1-2");

  ASSERT_EQ(ParseHead("GET / HTTP/1.0\r\n\r\n", head, consumed, reason), HeadStatus::kComplete);
  EXPECT_FALSE(head.keep_alive);  // 1.0 closes unless asked otherwise
  EXPECT_EQ(ParseHead("GET / HTTP/1.1\r\nHost: h\r\n", head, consumed, reason),
            HeadStatus::kIncomplete);

  const std::pair<std::string, HeadStatus> cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", HeadStatus::kBad},  // no Host
      {"GET /\r\nHost: h\r\n\r\n", HeadStatus::kBad},
      {"GET  / HTTP/1.1\r\nHost: h\r\n\r\n", HeadStatus::kBad},
      {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", HeadStatus::kBad},  // space before the colon
      {"GET / HTTP/1.1\r\nHost: h\r\n folded\r\n\r\n", HeadStatus::kBad},
      {"GET / HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n", HeadStatus::kBad},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", HeadStatus::kBad},
      // Two lengths leave the body's end to whoever reads the stream: refused.
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       HeadStatus::kBad},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", HeadStatus::kBadVersion},
      {"GET /" + std::string(kMaxTarget, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       HeadStatus::kTargetLong},
      {"GET /" + std::string(kMaxTarget + 100, 'a'), HeadStatus::kTargetLong},  // not yet whole
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(kMaxHead, 'a') + "\r\n\r\n",
       HeadStatus::kTooLarge},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHead + 10, 'a'), HeadStatus::kTooLarge},
  };
  for (const auto& [bytes, status] : cases)
    EXPECT_EQ(ParseHead(bytes, head, consumed, reason), status) << bytes.substr(0, 60);
  // kMaxHead bytes, the blank line included, are a head; one more is not.
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
  const auto head_of = [&](size_t size) {
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
  };
  EXPECT_EQ(ParseHead(head_of(kMaxHead), head, consumed, reason), HeadStatus::kComplete);
  EXPECT_EQ(consumed, kMaxHead);
  EXPECT_EQ(ParseHead(head_of(kMaxHead + 1), head, consumed, reason), HeadStatus::kTooLarge);
  std::string many = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < kMaxFields; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  EXPECT_EQ(ParseHead(many + "\r\n", head, consumed, reason), HeadStatus::kTooLarge);
  ASSERT_EQ(
      ParseHead("GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n", head, consumed, reason),
      HeadStatus::kComplete);
  EXPECT_TRUE(head.has_body);
}

TEST(HttpTest, RangesOfATenByteBody) {
  struct Case {
    const char* header;
    RangeStatus status;
    uint64_t first, last;
  };
  const Case cases[] = {
      {"bytes=0-0", RangeStatus::kSatisfiable, 0, 0},
      {"bytes=2-5", RangeStatus::kSatisfiable, 2, 5},
      {"bytes=7-", RangeStatus::kSatisfiable, 7, 9},
      {"bytes=5-100", RangeStatus::kSatisfiable, 5, 9},  // clipped to the body
      {"bytes=-3", RangeStatus::kSatisfiable, 7, 9},
      {"bytes=-30", RangeStatus::kSatisfiable, 0, 9},
      {"bytes=10-", RangeStatus::kUnsatisfiable, 0, 0},
      {"bytes=-0", RangeStatus::kUnsatisfiable, 0, 0},
      {"bytes=0-1,3-4", RangeStatus::kIgnore, 0, 0},  // several: the whole body
      {"bytes=5-2", RangeStatus::kIgnore, 0, 0},
      {"bytes=x-2", RangeStatus::kIgnore, 0, 0},
      {"items=0-1", RangeStatus::kIgnore, 0, 0},
  };
  for (const Case& c : cases) {
    ByteRange range;
    ASSERT_EQ(ParseRange(c.header, 10, range), c.status) << c.header;
    if (c.status != RangeStatus::kSatisfiable) continue;
    EXPECT_EQ(range.first, c.first) << c.header;
    EXPECT_EQ(range.last, c.last) << c.header;
  }
}

TEST(HttpTest, EntityTagsAndDates) {
  EXPECT_TRUE(EtagListMatches("\"a\"", "\"a\""));
  EXPECT_TRUE(EtagListMatches("W/\"a\"", "\"a\""));  // If-None-Match compares weakly
  EXPECT_TRUE(EtagListMatches("\"b\", \"a\"", "\"a\""));
  EXPECT_TRUE(EtagListMatches("*", "\"a\""));
  EXPECT_FALSE(EtagListMatches("\"ab\"", "\"a\""));
  EXPECT_FALSE(EtagListMatches("a", "\"a\""));
  // 784111777 is the example date of HTTP's own documents.
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_FALSE(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"));
  EXPECT_FALSE(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 UTC"));
}

// ---- The server ----------------------------------------------------------------

using TempDir = testing::ScratchDir;
using testing::WriteFile;

// A compact cache of (name, bytes) tiles in this order.
std::string CacheBytes(const std::vector<std::pair<std::string, std::string>>& tiles) {
  std::string data;
  std::vector<testing::RawEntry> entries;
  for (const auto& [name, bytes] : tiles) {
    entries.push_back({core::TileKey(name), static_cast<int64_t>(16 + data.size()),
                       static_cast<int32_t>(bytes.size())});
    data += bytes;
  }
  return testing::CacheBytes(data, entries);
}

const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "0123456789abcdef";  // 20 bytes
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png tile";

// Two workers unless a test asks for another count.
class WebServerTest : public ServerFixture {
 protected:
  void Start(std::shared_ptr<const TileSource> source, ServeOptions options = {}) {
    options.threads = options.threads == 0 ? 2 : options.threads;
    ServerFixture::Start(std::move(source), std::move(options));
  }
};

TEST_F(WebServerTest, EveryRouteServesTheSameTileOfEverySource) {
  TempDir dir;
  // tts (z 2, x 1, y 3) as a satellite tile; a map file holding JPEG bytes
  // beside it, and the one entry of a cache, which holds JPEG bytes too.
  WriteFile(dir.path() + "/store/3/tts.jpg", kJpeg);
  WriteFile(dir.path() + "/store/3/tts.png", kJpeg);
  WriteFile(dir.path() + "/tiles.qcf", CacheBytes({{"tts", kJpeg}}));
  // The same tile in an XYZ tree and in a TMS one (y from the south: 4 - 1 - 3 = 0).
  WriteFile(dir.path() + "/xyz/2/1/3.jpg", kJpeg);
  WriteFile(dir.path() + "/tms/2/1/0.jpg", kJpeg);
  const std::vector<std::shared_ptr<const TileSource>> sources = {
      MakeStoreSource(dir.path() + "/store"), MakeCacheSource(dir.path() + "/tiles.qcf"),
      MakeStoreSource(dir.path() + "/xyz", core::StoreLayout::kXyz),
      MakeStoreSource(dir.path() + "/tms", core::StoreLayout::kTms)};
  for (const auto& source : sources) {
    Start(source);
    HttpClient client(port_);
    for (const char* target : {"/kh?n=404&v=1&t=tts", "/satellite/2/1/3.jpg",
                               "/tms/satellite/2/1/0.jpg", "/quadkey/satellite/23.jpg"}) {
      const auto reply = client.Get(target);
      EXPECT_EQ(reply.status, 200) << target;
      EXPECT_EQ(reply.body, kJpeg) << target;
      EXPECT_EQ(reply.content_type, "image/jpeg") << target;
    }
    // A route answers only tiles of its kind: JPEG bytes are no map tile.
    for (const char* target :
         {"/mt?n=404&v=w2.52&x=1&y=3&zoom=15", "/map/2/1/3.png", "/quadkey/map/23.png"})
      EXPECT_EQ(client.Get(target).status, 404) << target;
    EXPECT_EQ(client.Get("/satellite/2/0/3.jpg").status, 404);
    EXPECT_EQ(client.Get("/map.json").status, 404);  // no layer it lacks
    EXPECT_EQ(client.Get("/satellite.json").status, 200);
    server_->Stop();
  }
  // The synthetic source draws the same tile on every route.
  Start(MakeSyntheticSource());
  HttpClient client(port_);
  const auto kh = client.Get("/kh?n=404&v=1&t=tts");
  ASSERT_EQ(kh.status, 200);
  EXPECT_EQ(client.Get("/satellite/2/1/3.jpg").body, kh.body);
  EXPECT_EQ(client.Get("/tms/satellite/2/1/0.jpg").body, kh.body);
  EXPECT_EQ(client.Get("/quadkey/satellite/23.jpg").body, kh.body);
  EXPECT_EQ(client.Get("/map/2/1/3.png").content_type, "image/png");
}

TEST_F(WebServerTest, HeadValidatorsCacheControlAndRanges) {
  TempDir dir;
  WriteFile(dir.path() + "/2/tr.jpg", kJpeg);
  ServeOptions options;
  options.max_age = 120;
  Start(MakeStoreSource(dir.path()), options);
  HttpClient client(port_);
  const auto full = client.Get("/satellite/1/1/0.jpg");
  ASSERT_EQ(full.status, 200);
  const std::string etag = full.Header("etag");
  ASSERT_GE(etag.size(), 3u);
  EXPECT_EQ(etag.front(), '"');  // strong
  EXPECT_EQ(full.Header("cache-control"), "public, max-age=120");
  EXPECT_EQ(full.Header("accept-ranges"), "bytes");
  const std::string modified = full.Header("last-modified");
  EXPECT_TRUE(ParseHttpDate(modified)) << modified;

  // HEAD: the same head, no body (the next response on the connection
  // would be garbled if one came).
  const auto head = client.Request("HEAD", "/satellite/1/1/0.jpg");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "20");
  EXPECT_EQ(head.Header("etag"), etag);

  struct Case {
    std::string headers;
    int status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"If-None-Match: " + etag + "\r\n", 304, "", ""},
      {"If-None-Match: \"other\", W/" + etag + "\r\n", 304, "", ""},
      {"If-None-Match: \"other\"\r\n", 200, kJpeg, ""},
      {"If-Modified-Since: " + modified + "\r\n", 304, "", ""},
      {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 200, kJpeg, ""},
      {"Range: bytes=4-7\r\n", 206, "0123", "bytes 4-7/20"},
      {"Range: bytes=-4\r\n", 206, "cdef", "bytes 16-19/20"},
      {"Range: bytes=18-\r\n", 206, "ef", "bytes 18-19/20"},
      {"Range: bytes=20-\r\n", 416, "", "bytes */20"},
      {"Range: bytes=0-1,4-5\r\n", 200, kJpeg, ""},
      {"Range: bytes=4-7\r\nIf-Range: " + etag + "\r\n", 206, "0123", "bytes 4-7/20"},
      {"Range: bytes=4-7\r\nIf-Range: \"old\"\r\n", 200, kJpeg, ""},
  };
  for (const Case& c : cases) {
    const auto reply = client.Get("/satellite/1/1/0.jpg", c.headers);
    EXPECT_EQ(reply.status, c.status) << c.headers;
    EXPECT_EQ(reply.body, c.body) << c.headers;
    EXPECT_EQ(reply.Header("content-range"), c.content_range) << c.headers;
    if (c.status == 304) {
      EXPECT_EQ(reply.Header("etag"), etag);
    }
  }
  EXPECT_EQ(client.Get("/satellite/1/1/0.jpg").status, 200);  // the connection is still sound
}

TEST_F(WebServerTest, StatusCodesAndCors) {
  ServeOptions options;
  options.cors = "*";
  Start(MakeSyntheticSource(), options);
  HttpClient client(port_);
  const auto tile = client.Get("/map/1/0/1.png");
  EXPECT_EQ(tile.status, 200);
  EXPECT_EQ(tile.Header("access-control-allow-origin"), "*");
  const auto preflight =
      client.Request("OPTIONS", "/map/1/0/1.png",
                     "Origin: http://example.invalid\r\nAccess-Control-Request-Method: GET\r\n");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("access-control-allow-origin"), "*");
  EXPECT_NE(preflight.Header("access-control-allow-methods").find("GET"), std::string::npos);
  const auto missing = client.Get("/satellite/1/2/0.jpg");
  EXPECT_EQ(missing.status, 404);
  const auto bad = client.Get("/satellite/one/0/0.jpg");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "tile coordinates must be unsigned decimals\n");
  EXPECT_EQ(client.Get("/map/1/0/1.png").status, 200);
  // Another method is refused, and its connection ends after the answer.
  for (const char* method : {"POST", "DELETE", "PUT"}) {
    HttpClient other(port_);
    const auto reply = other.Request(method, "/map/1/0/1.png");
    EXPECT_EQ(reply.status, 405) << method;
    EXPECT_EQ(reply.Header("allow"), "GET, HEAD, OPTIONS");
    EXPECT_TRUE(reply.close) << method;
    EXPECT_TRUE(other.ClosedWithin(3000)) << method;
  }
  // HTTP/1.0 keeps the connection only when asked, and says so.
  HttpClient old(port_);
  ASSERT_TRUE(old.Send("GET /map/1/0/1.png HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(old.Read().Header("connection"), "keep-alive");
  ASSERT_TRUE(old.Send("GET /map/1/0/1.png HTTP/1.0\r\n\r\n"));
  const auto last = old.Read();
  EXPECT_EQ(last.status, 200);
  EXPECT_TRUE(last.close);
  EXPECT_TRUE(old.ClosedWithin(3000));
  // CORS is on by default; with it off, no CORS field at all.
  server_->Stop();
  Start(MakeSyntheticSource());
  HttpClient by_default(port_);
  EXPECT_EQ(by_default.Get("/map/1/0/1.png").Header("access-control-allow-origin"), "*");
  server_->Stop();
  ServeOptions off;
  off.cors = "";
  Start(MakeSyntheticSource(), off);
  HttpClient plain(port_);
  EXPECT_EQ(plain.Get("/map/1/0/1.png").Header("access-control-allow-origin"), "");
}

TEST_F(WebServerTest, TileJsonDescribesWhatTheSourceHolds) {
  TempDir dir;
  // tr (zoom level 2) is the north-east quarter; trs (3) lies inside it.
  WriteFile(dir.path() + "/2/tr.jpg", kJpeg);
  WriteFile(dir.path() + "/3/trs.jpg", kJpeg);
  WriteFile(dir.path() + "/tiles.qcf", CacheBytes({{"tr", kJpeg}, {"trs", kJpeg}}));
  for (bool cache : {false, true}) {
    Start(cache ? MakeCacheSource(dir.path() + "/tiles.qcf") : MakeStoreSource(dir.path()));
    HttpClient client(port_);
    const auto json = client.Get("/satellite.json");
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.content_type, "application/json");
    const std::string& b = json.body;
    EXPECT_NE(b.find("\"tiles\":[\"http://127.0.0.1/satellite/{z}/{x}/{y}.jpg\"]"),
              std::string::npos)
        << b;
    EXPECT_NE(b.find("\"scheme\":\"xyz\""), std::string::npos) << b;
    EXPECT_NE(b.find("\"minzoom\":1,\"maxzoom\":2"), std::string::npos) << b;
    // The bounds are the deepest level's tiles alone, not the coarser tr's:
    // trs is column 3, row 1 of the 4 x 4 tiles of zoom level 3, so 90 E to
    // 180 E and, from a quarter to half the map's height down, from
    // atan(sinh(pi / 2)) = 66.51326 N to the equator.
    double west = -1, south = -1, east = -1, north = -1;
    const auto at = b.find("\"bounds\":[");
    ASSERT_NE(at, std::string::npos) << b;
    ASSERT_EQ(std::sscanf(b.c_str() + at + 10, "%lf,%lf,%lf,%lf", &west, &south, &east, &north), 4)
        << b;
    EXPECT_NEAR(west, 90, 1e-6);
    EXPECT_NEAR(south, 0, 1e-6);
    EXPECT_NEAR(east, 180, 1e-6);
    EXPECT_NEAR(north, 66.513260, 1e-6);
    // The centre is the middle of that on the map: 135 E, and 3/8 of the
    // height down, atan(sinh(pi / 4)) = 40.979898 N; a quarter of the map
    // each way fits one tile of z 2.
    double lng = -1, lat = -1;
    int z = -1;
    const auto centre = b.find("\"center\":[");
    ASSERT_NE(centre, std::string::npos) << b;
    ASSERT_EQ(std::sscanf(b.c_str() + centre + 10, "%lf,%lf,%d", &lng, &lat, &z), 3) << b;
    EXPECT_NEAR(lng, 135, 1e-6);
    EXPECT_NEAR(lat, 40.979898, 1e-6);
    EXPECT_EQ(z, 2);
    server_->Stop();
  }
}

TEST_F(WebServerTest, TileJsonPointsAtThePublicUrlOrAWellFormedHost) {
  Start(MakeSyntheticSource());
  const std::string listening = "http://127.0.0.1:" + std::to_string(port_);
  const std::pair<std::string, std::string> cases[] = {
      {"Host: [::1]:99999\r\n", listening},  // not a port: never echoed
      {"Host: a<b\r\n", listening},
      {"Host: tiles.example\r\n", "http://tiles.example"},
      {"Host: h\r\nX-Forwarded-Proto: https\r\nX-Forwarded-Host: maps.example\r\n",
       "https://maps.example"},
      {"Host: h\r\nX-Forwarded-Host: maps.example:99999\r\n", "http://h"},
  };
  for (const auto& [fields, base] : cases) {
    HttpClient client(port_);
    ASSERT_TRUE(client.Send("GET /map.json HTTP/1.1\r\n" + fields + "\r\n"));
    const auto reply = client.Read();
    EXPECT_EQ(reply.status, 200) << fields;
    EXPECT_NE(reply.body.find("\"tiles\":[\"" + base + "/map/{z}/{x}/{y}.png\"]"),
              std::string::npos)
        << fields << reply.body;
  }
  server_->Stop();
  ServeOptions options;
  options.public_url = "https://tiles.example/quilt";
  Start(MakeSyntheticSource(), options);
  HttpClient client(port_);
  EXPECT_NE(client.Get("/satellite.json", "X-Forwarded-Host: maps.example\r\n")
                .body.find("\"tiles\":[\"https://tiles.example/quilt/satellite/{z}/{x}/{y}.jpg\"]"),
            std::string::npos);
}

TEST_F(WebServerTest, PipelinedRequestsAreAllAnsweredInOrder) {
  Start(MakeSyntheticSource());
  HttpClient client(port_);
  // 40 requests in one send: more than the server queues per connection, so
  // it must also stop reading and resume.
  std::string batch;
  std::vector<std::string> targets;
  for (int i = 0; i < 40; ++i) {
    const std::string target =
        i % 5 == 4 ? "/satellite/3/9/0.jpg" : "/map/3/" + std::to_string(i % 8) + "/1.png";
    targets.push_back(target);
    batch += (i % 7 == 3 ? "HEAD " : "GET ") + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
  }
  ASSERT_TRUE(client.Send(batch));
  for (int i = 0; i < 40; ++i) {
    const bool head = i % 7 == 3;
    const auto reply = client.Read(head);
    ASSERT_EQ(reply.status, i % 5 == 4 ? 404 : 200) << i;
    if (i % 5 != 4) {
      EXPECT_EQ(reply.content_type, "image/png") << i;
      EXPECT_EQ(reply.body.empty(), head) << i;
      // Each answer is its own request's tile.
      EXPECT_NE(reply.Header("etag").find("m4-" + std::to_string(i % 8) + "-1"), std::string::npos)
          << i;
    }
  }
}

TEST_F(WebServerTest, OversizedAndBodiedRequestsAreRefusedAndClosed) {
  Start(MakeSyntheticSource());
  const std::pair<std::string, int> cases[] = {
      {"GET /" + std::string(3000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(100000, 'a'), 431},
      {"POST /map/1/0/0.png HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", 405},
      {"GET /map/1/0/0.png HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", 413},
      {"GET /map/1/0/0.png HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", 413},
      {"GET / HTTP/3.0\r\nHost: h\r\n\r\n", 505},
      {"\x16\x03\x01garbage\r\n\r\n", 400},
  };
  for (const auto& [bytes, status] : cases) {
    HttpClient client(port_);
    client.Send(bytes);
    const auto reply = client.Read();
    EXPECT_EQ(reply.status, status) << bytes.substr(0, 40);
    EXPECT_TRUE(reply.close) << bytes.substr(0, 40);
    EXPECT_TRUE(client.ClosedWithin(3000)) << bytes.substr(0, 40);
  }
}

// Each idle connection holds a descriptor here and one in the server.
void RaiseDescriptorLimit() {
  rlimit limit;
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(WebServerTest, AThousandIdleAndDrippingConnectionsLockNobodyOut) {
  RaiseDescriptorLimit();
  rlimit limit;
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2200) GTEST_SKIP() << "needs 2200 descriptors";
  Start(MakeSyntheticSource());
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    auto client = std::make_unique<HttpClient>(port_);
    ASSERT_TRUE(client->connected()) << i;
    // A third only connect, a third send part of a head, a third finish a
    // request and then stay open without reading the answer.
    if (i % 3 == 1) client->Send("GET /map/1/0/0.png HTTP/1.1\r\nHo");
    if (i % 3 == 2) client->Send("GET /map/1/0/0.png HTTP/1.1\r\nHost: h\r\n\r\n");
    idle.push_back(std::move(client));
  }
  const auto start = std::chrono::steady_clock::now();
  HttpClient fresh(port_);
  EXPECT_EQ(fresh.Get("/satellite/2/1/1.jpg").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The half-sent heads are answered once they are whole.
  ASSERT_TRUE(idle[1]->Send("st: h\r\n\r\n"));
  EXPECT_EQ(idle[1]->Read().status, 200);
}

TEST_F(WebServerTest, HeadsHaveADeadlineHoweverSlowlyTheyDrip) {
  ServeOptions options;
  options.header_timeout_ms = 400;
  options.idle_timeout_ms = 600;
  Start(MakeSyntheticSource(), options);
  HttpClient connect_only(port_), dripping(port_), served(port_);
  EXPECT_EQ(served.Get("/map/1/0/0.png").status, 200);
  const auto start = std::chrono::steady_clock::now();
  // A byte every 50 ms never lets the connection idle, and never ends.
  const std::string head = "GET /map/1/0/0.png HTTP/1.1\r\nX-Pad: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  bool closed = false;
  for (size_t i = 0; i < head.size() && !closed; ++i) {
    if (!dripping.Send(head.substr(i, 1))) closed = true;
    if (!closed) closed = dripping.ClosedWithin(50);
  }
  EXPECT_TRUE(closed || dripping.ClosedWithin(1000));
  const auto dripped = std::chrono::steady_clock::now() - start;
  EXPECT_GE(dripped, std::chrono::milliseconds(300));
  EXPECT_LT(dripped, std::chrono::milliseconds(1500));
  EXPECT_TRUE(connect_only.ClosedWithin(1000));
  // The served connection goes after its keep-alive timeout.
  EXPECT_TRUE(served.ClosedWithin(1500));
}

TEST_F(WebServerTest, StoreServesOnlyPlainFilesInsideIt) {
  TempDir dir;
  const std::string root = dir.path() + "/store";
  WriteFile(root + "/2/tr.jpg", kJpeg);
  WriteFile(dir.path() + "/outside/secret.jpg", std::string("\xFF\xD8\xFFsecret", 9));
  std::filesystem::create_directories(root + "/2/ts.jpg");  // a directory at a tile's path
  std::filesystem::create_symlink(dir.path() + "/outside/secret.jpg", root + "/2/tq.jpg");
  std::filesystem::create_symlink("../../outside/secret.jpg", root + "/2/tt.png");
  std::filesystem::create_directory_symlink(dir.path() + "/outside", root + "/3");
  WriteFile(root + "/2/picture", kPng);
  std::filesystem::create_symlink("picture", root + "/2/tr.png");  // stays inside: fine
  WriteFile(dir.path() + "/outside/tqq.jpg", kJpeg);
  ASSERT_EQ(::mkfifo((root + "/2/tt.jpg").c_str(), 0644), 0);
  Start(MakeStoreSource(root));
  HttpClient client(port_);
  EXPECT_EQ(client.Get("/satellite/1/1/0.jpg").status, 200);
  EXPECT_EQ(client.Get("/satellite/1/0/0.jpg").status, 404);  // absolute link out
  EXPECT_EQ(client.Get("/map/1/0/1.png").status, 404);        // relative link out
  EXPECT_EQ(client.Get("/satellite/2/0/0.jpg").status, 404);  // linked zoom folder
  EXPECT_EQ(client.Get("/satellite/1/1/1.jpg").status, 404);  // directory
  EXPECT_EQ(client.Get("/map/1/1/0.png").body, kPng);         // link within the store
  // FIFO requests, more than there are workers, at once: none blocks.
  std::vector<std::unique_ptr<HttpClient>> fifo;
  for (int i = 0; i < 20; ++i) {
    fifo.push_back(std::make_unique<HttpClient>(port_));
    fifo.back()->Send("GET /satellite/1/0/1.jpg HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  for (auto& c : fifo) EXPECT_EQ(c->Read().status, 404);
  EXPECT_EQ(client.Get("/satellite/1/1/0.jpg").status, 200);
}

TEST_F(WebServerTest, CacheServesTheNewIndexAfterItGrows) {
  TempDir dir;
  const std::string path = dir.path() + "/tiles.qcf";
  WriteFile(path, CacheBytes({{"tr", kJpeg}}));
  Start(MakeCacheSource(path, CacheOptions{0}));
  HttpClient client(port_);
  EXPECT_EQ(client.Get("/satellite/1/1/0.jpg").status, 200);
  EXPECT_EQ(client.Get("/satellite/1/0/0.jpg").status, 404);
  // Extended in place, as a pack adds tiles: the same file, a new index.
  const std::string grown = CacheBytes({{"tr", kJpeg}, {"tq", kJpeg + "tq"}});
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write(grown.data(), static_cast<std::streamsize>(grown.size()));
  }
  EXPECT_EQ(client.Get("/satellite/1/0/0.jpg").body, kJpeg + "tq");
  // Replaced by another file under the same name.
  const std::string other = dir.path() + "/other.qcf";
  WriteFile(other, CacheBytes({{"tt", kJpeg + "tt"}}));
  std::filesystem::rename(other, path);
  EXPECT_EQ(client.Get("/satellite/1/0/1.jpg").body, kJpeg + "tt");
  // A damaged replacement leaves the last good index in service.
  WriteFile(dir.path() + "/bad.qcf", "damaged");
  std::filesystem::rename(dir.path() + "/bad.qcf", path);
  EXPECT_EQ(client.Get("/satellite/1/0/1.jpg").body, kJpeg + "tt");
}

// Tiles sent with their head in one send from the mapped file (up to 8 KiB)
// and by the head and sendfile (beyond): each whole, by a range that starts
// inside the first 8 KiB and ends past it, and by HEAD, on one connection.
TEST_F(WebServerTest, CacheTilesOfEverySizeAreSentWholeAndByRanges) {
  TempDir dir;
  const std::string path = dir.path() + "/tiles.qcf";
  // A JPEG signature, then bytes that differ at every offset within 251.
  const auto tile = [](size_t size) {
    std::string bytes = std::string("\xFF\xD8\xFF\xE0", 4);
    for (size_t i = bytes.size(); i < size; ++i) bytes += static_cast<char>(i % 251);
    return bytes;
  };
  struct Case {
    const char* name;
    const char* target;
    size_t size;
  };
  const Case cases[] = {
      {"tq", "/satellite/1/0/0.jpg", 8192},    // the most sent with the head
      {"tr", "/satellite/1/1/0.jpg", 8193},    // the least sent by sendfile
      {"tt", "/satellite/1/0/1.jpg", 20480},   // the benchmark's tiles
      {"ts", "/satellite/1/1/1.jpg", 100000},  // more than a socket's buffer may take at once
  };
  std::vector<std::pair<std::string, std::string>> tiles;
  for (const Case& c : cases) tiles.emplace_back(c.name, tile(c.size));
  WriteFile(path, CacheBytes(tiles));
  Start(MakeCacheSource(path));
  HttpClient client(port_);
  for (const Case& c : cases) {
    const std::string bytes = tile(c.size);
    const HttpClient::Reply whole = client.Get(c.target);
    EXPECT_EQ(whole.status, 200) << c.name;
    EXPECT_EQ(whole.body, bytes) << c.name;
    const HttpClient::Reply part = client.Get(c.target, "Range: bytes=100-8191\r\n");
    EXPECT_EQ(part.status, 206) << c.name;
    EXPECT_EQ(part.body, bytes.substr(100, 8092)) << c.name;
    const HttpClient::Reply tail = client.Get(c.target, "Range: bytes=-1000\r\n");
    EXPECT_EQ(tail.body, bytes.substr(c.size - 1000)) << c.name;
    ASSERT_TRUE(client.Send(std::string("HEAD ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    const HttpClient::Reply head = client.Read(true);
    EXPECT_EQ(head.status, 200) << c.name;
    EXPECT_EQ(head.Header("content-length"), std::to_string(c.size)) << c.name;
  }
}

// With a check period longer than the test, the kernel's notices alone tell
// the server of each change, and the request right after it sees it; a
// change of the mode alone reads nothing anew.
TEST_F(WebServerTest, EachChangeOfACacheIsSeenByTheNextRequestWithinTheCheckPeriod) {
  TempDir dir;
  const std::string path = dir.path() + "/tiles.qcf";
  WriteFile(path, CacheBytes({{"tr", kJpeg}}));
  std::atomic<int> reloads{0};
  Start(MakeCacheSource(path, CacheOptions{24 * 3600 * 1000}, [&reloads] { ++reloads; }));
  HttpClient client(port_);
  const auto body = [&client](const char* target) {
    const HttpClient::Reply reply = client.Get(target);
    return reply.status == 200 ? reply.body : "status " + std::to_string(reply.status);
  };
  EXPECT_EQ(body("/satellite/1/1/0.jpg"), kJpeg);
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* target;
    std::string answer;
    int reloads;
  };
  const Step steps[] = {
      {"its mode changed",
       [&] { std::filesystem::permissions(path, std::filesystem::perms::owner_read); },
       "/satellite/1/1/0.jpg", kJpeg, 0},
      {"extended in place, as a pack adds tiles",
       [&] {
         std::filesystem::permissions(path, std::filesystem::perms::owner_all);
         const std::string grown = CacheBytes({{"tr", kJpeg}, {"tq", kJpeg + "tq"}});
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         file.write(grown.data(), static_cast<std::streamsize>(grown.size()));
       },
       "/satellite/1/0/0.jpg", kJpeg + "tq", 1},
      {"another cache renamed over it",
       [&] {
         WriteFile(dir.path() + "/next.qcf", CacheBytes({{"tt", kJpeg + "tt"}}));
         std::filesystem::rename(dir.path() + "/next.qcf", path);
       },
       "/satellite/1/0/1.jpg", kJpeg + "tt", 2},
      // The file it was read from is intact: its tiles go on.
      {"the path removed", [&] { std::filesystem::remove(path); }, "/satellite/1/0/1.jpg",
       kJpeg + "tt", 2},
      {"a cache created at the name",
       [&] {
         WriteFile(path, CacheBytes({{"ts", kJpeg + "ts"}}));
       },
       "/satellite/1/1/1.jpg", kJpeg + "ts", 3},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(body(step.target), step.answer) << step.what;
    EXPECT_EQ(reloads.load(), step.reloads) << step.what;
  }
}

// A cache cut or rewritten in place under the server: a tile whose bytes are
// no longer in the file sends the index to be read again at once, however
// long the recheck period, and is then 404 when it has gone or 503 while the
// file is no complete cache; never a 200 with a short body.
TEST_F(WebServerTest, ACacheThatShrinksUnderTheServerIsCheckedAgain) {
  TempDir dir;
  const std::string path = dir.path() + "/tiles.qcf";
  WriteFile(path, CacheBytes({{"tr", kJpeg}, {"tq", kJpeg + "tq"}}));
  Start(MakeCacheSource(path, CacheOptions{24 * 3600 * 1000}));
  HttpClient client(port_);
  EXPECT_EQ(client.Get("/satellite/1/0/0.jpg").body, kJpeg + "tq");
  // Written in place (the same inode) as the smaller cache of tr alone, as a
  // rollback leaves it: tq's bytes lay past the new end.
  const auto rewrite = [&](const std::string& bytes) {
    std::ofstream file(path, std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  rewrite(CacheBytes({{"tr", kJpeg}}));
  const HttpClient::Reply gone = client.Get("/satellite/1/0/0.jpg");
  EXPECT_EQ(gone.status, 404);
  const HttpClient::Reply kept = client.Get("/satellite/1/1/0.jpg");
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, kJpeg);
  // Cut to 30 bytes: tr's 20 bytes at 16 no longer fit, and the file is no
  // cache: 503 with a Retry-After, for it and for every tile after it.
  rewrite(CacheBytes({{"tr", kJpeg}}).substr(0, 30));
  for (const char* target : {"/satellite/1/1/0.jpg", "/satellite/1/0/0.jpg"}) {
    const HttpClient::Reply cut = client.Get(target);
    EXPECT_EQ(cut.status, 503) << target;
    EXPECT_EQ(cut.Header("retry-after"), "1") << target;
  }
}

// A source whose file region reaches past the file's end, as a file cut
// between the look-up and the send: the server answers 503, not a 200 whose
// body falls short of its length.
TEST_F(WebServerTest, AFileRegionPastTheEndIsNeverSent) {
  class PastTheEnd final : public TileSource {
   public:
    explicit PastTheEnd(std::string path) : path_(std::move(path)) {}
    std::optional<TileBody> Get(const TileRequest&) const override {
      TileBody body;
      body.file = std::make_shared<const platform::File>(platform::OpenPlainRead(path_));
      body.offset = 4;
      body.size = 20;  // the file holds 16 bytes from 4 on
      body.content_type = "image/jpeg";
      return body;
    }
    std::optional<Extent> Coverage(TileKind) const override { return Extent{}; }

   private:
    std::string path_;
  };
  TempDir dir;
  WriteFile(dir.path() + "/tile", kJpeg);
  Start(std::make_shared<PastTheEnd>(dir.path() + "/tile"));
  HttpClient client(port_);
  const HttpClient::Reply reply = client.Get("/satellite/1/1/0.jpg");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.Header("retry-after"), "1");
  // The connection goes on.
  EXPECT_EQ(client.Get("/satellite/1/1/0.jpg").status, 503);
}

TEST_F(WebServerTest, ListeningRefusesABusyPortAndTakesIpv6) {
  Start(MakeSyntheticSource());
  ServeOptions options;
  options.endpoints = {Endpoint{"127.0.0.1", port_}};
  options.threads = 1;
  TileServer second(MakeSyntheticSource(), options);
  try {
    second.Start();
    ADD_FAILURE() << "a second server shares the port";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port_)), std::string::npos)
        << e.what();
  }
  options.endpoints = {ParseEndpoint("[::1]:0")};
  options.threads = 1;
  TileServer v6(MakeSyntheticSource(), options);
  try {
    v6.Start();
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  HttpClient client(v6.Bound().at(0).port, true);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.Get("/map/1/0/0.png").status, 200);
  v6.Stop();
}

TEST_F(WebServerTest, StopFinishesResponsesInFlight) {
  TempDir dir;
  // 8 MB: more than the socket buffers hold, so the response is still being
  // sent when Stop begins.
  std::string big = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(8 << 20, 'x');
  WriteFile(dir.path() + "/1/t.jpg", big);
  Start(MakeStoreSource(dir.path()));
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("GET /satellite/0/0/0.jpg HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::thread stopper([this] { server_->Stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto reply = client.Read();
  stopper.join();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.size(), big.size());
  // And nothing listens any more.
  HttpClient late(port_);
  EXPECT_FALSE(late.connected());
}

TEST_F(WebServerTest, ViewerAndItsLeafletComeFromTheServer) {
  ServeOptions options;
  options.leaflet_dir = QUILT_LEAFLET_DIR;
  Start(MakeSyntheticSource(), options);
  HttpClient client(port_);
  const auto page = client.Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  // Relative, so that the page also works below a proxy's path prefix.
  EXPECT_NE(page.body.find("src=\"leaflet/leaflet.js\""), std::string::npos);
  EXPECT_EQ(client.Get("/", "If-None-Match: " + page.Header("etag") + "\r\n").status, 304);
  const auto script = client.Get("/leaflet/leaflet.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.content_type, "text/javascript");
  EXPECT_GT(script.body.size(), 1000u);
  EXPECT_EQ(client.Get("/leaflet/leaflet.css").content_type, "text/css");
  EXPECT_EQ(client.Get("/leaflet/nothing.js").status, 404);
}

// The font caches of the drawing live until the end of the process.
class DrawingCaches : public ::testing::Environment {
 public:
  void TearDown() override { ReleaseDrawingCaches(); }
};
const auto* const kDrawingCaches = ::testing::AddGlobalTestEnvironment(new DrawingCaches);

}  // namespace
}  // namespace quilt::serve
