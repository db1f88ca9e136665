// What `quilt serve` answers, without a socket: request heads in, statuses,
// header fields and bodies out. The expectations follow HTTP's semantics
// (RFC 9110) for methods, validators and ranges, and the server's routes.
#include "serve/responder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serve/viewer.h"
#include "support/scratch.h"
#include "tools/serve/one_tile_source.h"

namespace quilt::serve {
namespace {

using fakes::kJpeg;
using fakes::kModified;
using fakes::OneTile;

constexpr const char* kListening = "127.0.0.1:8470";

// The answer to a request head in its wire form.
Response Answer(const std::string& wire, const ServeOptions& options = {}) {
  RequestHead head;
  size_t consumed = 0;
  std::string reason;
  const HeadStatus status = ParseHead(wire, head, consumed, reason);
  if (status != HeadStatus::kComplete) return Refuse(status, reason, options);
  return Respond(head, OneTile(), options, kListening);
}

std::string Get(const std::string& target, const std::string& fields = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n";
}
std::string Request(const std::string& method, const std::string& target,
                    const std::string& fields = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n";
}

struct Case {
  std::string wire;
  int status;
  // Fields expected; an empty value: the field is absent.
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> body;  // nothing: not checked
  bool close = false;
};

void Check(const std::vector<Case>& cases, const ServeOptions& options = {}) {
  for (const Case& c : cases) {
    const std::string what = c.wire.substr(0, c.wire.find("\r\n\r\n"));
    const Response r = Answer(c.wire, options);
    EXPECT_EQ(r.status, c.status) << what;
    for (const auto& [name, value] : c.fields) EXPECT_EQ(r.Header(name), value) << what << name;
    if (c.body) {
      EXPECT_EQ(r.body, *c.body) << what;
    }
    EXPECT_EQ(r.close, c.close) << what;
    EXPECT_FALSE(r.drop) << what;
    // A length is declared for every body that is sent.
    if (!r.file && c.status != 304 && c.status != 204 && r.Header("content-length") != "" &&
        c.wire.rfind("HEAD ", 0) != 0) {
      EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size())) << what;
    }
  }
}

const std::string kTile = "/satellite/1/1/0.jpg";

TEST(ResponderTest, TilesWithMethodsValidatorsAndRanges) {
  // The whole tile, and its validators (RFC 9110 8.8); HEAD is GET without
  // the body (9.3.2).
  const std::vector<std::pair<std::string, std::string>> whole = {
      {"Content-Type", "image/jpeg"},
      {"Content-Length", "20"},
      {"ETag", "\"t1\""},
      {"Last-Modified", kModified},
      {"Cache-Control", "public, max-age=3600"},
      {"Accept-Ranges", "bytes"},
      {"Content-Range", ""}};
  // A 304 repeats the validators and caching fields, and has no body (15.4.5).
  const std::vector<std::pair<std::string, std::string>> not_modified = {
      {"ETag", "\"t1\""},
      {"Last-Modified", kModified},
      {"Cache-Control", "public, max-age=3600"},
      {"Content-Length", ""}};
  const std::vector<Case> cases = {
      {Get(kTile), 200, whole, kJpeg},
      {Request("HEAD", kTile), 200, whole, ""},
      // If-None-Match compares weakly, over a list (13.1.2).
      {Get(kTile, "If-None-Match: \"t1\"\r\n"), 304, not_modified, ""},
      {Get(kTile, "If-None-Match: \"x\", W/\"t1\"\r\n"), 304, not_modified, ""},
      {Get(kTile, "If-None-Match: *\r\n"), 304, not_modified, ""},
      {Get(kTile, "If-None-Match: \"x\"\r\n"), 200, whole, kJpeg},
      // If-Modified-Since: not modified at or after the date (13.1.3) ...
      {Get(kTile, "If-Modified-Since: " + std::string(kModified) + "\r\n"), 304, not_modified, ""},
      {Get(kTile, "If-Modified-Since: Mon, 07 Nov 1994 00:00:00 GMT\r\n"), 304, not_modified, ""},
      {Get(kTile, "If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n"), 200, whole, kJpeg},
      {Get(kTile, "If-Modified-Since: yesterday\r\n"), 200, whole, kJpeg},  // not a date: ignored
      // ... and ignored beside If-None-Match.
      {Get(kTile, "If-None-Match: \"x\"\r\nIf-Modified-Since: " + std::string(kModified) + "\r\n"),
       200, whole, kJpeg},
      // One range: 206 with those bytes (14.2, 15.3.7); kJpeg[4..7] is "0123".
      {Get(kTile, "Range: bytes=4-7\r\n"),
       206,
       {{"Content-Range", "bytes 4-7/20"}, {"Content-Length", "4"}, {"ETag", "\"t1\""}},
       "0123"},
      {Get(kTile, "Range: bytes=-4\r\n"), 206, {{"Content-Range", "bytes 16-19/20"}}, "cdef"},
      {Request("HEAD", kTile, "Range: bytes=4-7\r\n"),
       206,
       {{"Content-Range", "bytes 4-7/20"}, {"Content-Length", "4"}},
       ""},
      // Unsatisfiable: 416 naming the length (15.5.17).
      {Get(kTile, "Range: bytes=20-\r\n"),
       416,
       {{"Content-Range", "bytes */20"}, {"Content-Length", "0"}},
       ""},
      // A range that is no valid byte range, or several, is ignored (14.2).
      {Get(kTile, "Range: bytes=7-4\r\n"), 200, whole, kJpeg},
      {Get(kTile, "Range: pages=1-2\r\n"), 200, whole, kJpeg},
      {Get(kTile, "Range: bytes=0-1,4-5\r\n"), 200, whole, kJpeg},
      // If-Range: the range only while the tag is current (13.1.5).
      {Get(kTile, "Range: bytes=4-7\r\nIf-Range: \"t1\"\r\n"), 206, {}, "0123"},
      {Get(kTile, "Range: bytes=4-7\r\nIf-Range: \"t0\"\r\n"), 200, whole, kJpeg},
      // A matching tag wins over the range: nothing to send at all.
      {Get(kTile, "Range: bytes=4-7\r\nIf-None-Match: \"t1\"\r\n"), 304, not_modified, ""},
      // The connection ends when the client says so, or by HTTP/1.0's default.
      {Get(kTile, "Connection: close\r\n"), 200, {}, kJpeg, true},
      {"GET " + kTile + " HTTP/1.0\r\n\r\n", 200, {}, kJpeg, true},
      {"GET " + kTile + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, {}, kJpeg, false},
  };
  Check(cases);

  ServeOptions no_caching;
  no_caching.max_age = -1;
  Check({{Get(kTile), 200, {{"Cache-Control", ""}, {"ETag", "\"t1\""}}, kJpeg}}, no_caching);
}

TEST(ResponderTest, MethodsBodiesAndBadHeads) {
  const std::string text = "text/plain; charset=utf-8";
  const std::vector<Case> cases = {
      // 405 names the methods there are (15.5.6) and closes: whatever the
      // method sent is never read, so the stream can't be framed past it.
      {Request("DELETE", kTile), 405, {{"Allow", "GET, HEAD, OPTIONS"}}, std::nullopt, true},
      {Request("PUT", kTile, "Connection: keep-alive\r\n"), 405, {}, std::nullopt, true},
      {Request("POST", kTile, "Content-Length: 5\r\n"),
       405,
       {{"Allow", "GET, HEAD, OPTIONS"}},
       std::nullopt,
       true},
      {Request("OPTIONS", kTile), 204, {{"Allow", "GET, HEAD, OPTIONS"}}, "", false},
      {Request("OPTIONS", kTile, "Content-Length: 5\r\n"), 204, {}, "", true},
      {Get(kTile, "Content-Length: 5\r\n"),
       413,
       {{"Content-Type", text}},
       "a request here carries no body\n",
       true},
      {Get(kTile, "Transfer-Encoding: chunked\r\n"), 413, {}, std::nullopt, true},
      // Heads that can't be parsed: the stream can't be framed past them.
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505, {{"Content-Type", text}}, std::nullopt, true},
      {"GET /" + std::string(kMaxTarget, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       414,
       {},
       "request target too long\n",
       true},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(kMaxHead, 'a') + "\r\n\r\n",
       431,
       {},
       "request head too large\n",
       true},
      {"GET / HTTP/1.1\r\n\r\n", 400, {{"Content-Type", text}}, std::nullopt, true},  // no Host
  };
  Check(cases);
}

TEST(ResponderTest, PathsAndSourceFailures) {
  const std::string text = "text/plain; charset=utf-8";
  const std::vector<Case> cases = {
      {Get("/satellite/a/0/0.jpg"),
       400,
       {{"Content-Type", text}, {"Content-Length", "43"}},
       "tile coordinates must be unsigned decimals\n"},
      {Get("/satellite/1/0/0.gif"), 400, {}, "a tile ends in .jpg, .png or .webp\n"},
      {Get("/quadkey/satellite/14.jpg"), 400, {}, "a quadkey holds only the digits 0 to 3\n"},
      // A plain answer to HEAD keeps its length but sends no body.
      {Request("HEAD", "/satellite/a/0/0.jpg"), 400, {{"Content-Length", "43"}}, ""},
      {Get("/nothing"), 404, {{"Content-Type", text}}, "no such tile\n"},
      {Get("/satellite/1/2/0.jpg"), 404, {}, "no such tile\n"},              // off the map
      {Get("/satellite/1/1/1.jpg"), 404, {{"ETag", ""}}, "no such tile\n"},  // not in the source
      {Get("/leaflet/x.js"), 404, {}, "no such file\n"},  // no Leaflet folder given
      // The source's own failure, with its Retry-After.
      {Get("/satellite/1/0/0.jpg"), 503, {{"Retry-After", "7"}}, "upstream busy\n"},
  };
  Check(cases);
  // A source that drops the request: no answer, and the connection ends.
  const Response dropped = Answer(Get("/satellite/1/0/1.jpg"));
  EXPECT_TRUE(dropped.drop);
  EXPECT_TRUE(dropped.close);
}

TEST(ResponderTest, TileJsonAndTheViewer) {
  const std::vector<Case> cases = {
      {Get("/", ""),
       200,
       {{"Content-Type", "text/html; charset=utf-8"}, {"ETag", ViewerEtag()}},
       ViewerPage()},
      {Get("/index.html"), 200, {{"ETag", ViewerEtag()}}, ViewerPage()},
      {Get("/", "If-None-Match: " + ViewerEtag() + "\r\n"), 304, {}, ""},
      {Get("/satellite.json"), 200, {{"Content-Type", "application/json"}}, std::nullopt},
      {Get("/terrain.json"), 404, {}, "no such tile\n"},
  };
  Check(cases);

  // TileJSON's template starts where the client reached the server: the
  // public URL, else what a proxy forwarded, else the Host, else (for
  // anything but a well-formed host and port) the listening address.
  struct Json {
    std::string fields;
    std::string public_url;
    std::string base;
  };
  const std::string listening = std::string("http://") + kListening;
  const Json bases[] = {
      {"Host: tiles.example:8080\r\n", "", "http://tiles.example:8080"},
      {"Host: [::1]:8470\r\n", "", "http://[::1]:8470"},
      {"Host: 10.0.0.7\r\n", "", "http://10.0.0.7"},
      {"Host: [::1]:99999\r\n", "", listening},  // no such port
      {"Host: h:0\r\n", "", listening},
      {"Host: [::g]:80\r\n", "", listening},  // no IPv6 address
      {"Host: [::1]x\r\n", "", listening},
      {"Host: a\"b\r\n", "", listening},
      {"Host: a/b\r\n", "", listening},
      {"Host: <script>\r\n", "", listening},
      {"Host: a..b\r\n", "", listening},
      {"Host: -a.example\r\n", "", listening},
      {"Host: h\r\nX-Forwarded-Proto: https\r\nX-Forwarded-Host: maps.example\r\n", "",
       "https://maps.example"},
      {"Host: h\r\nx-forwarded-host: maps.example:8443, inner.example\r\n", "",
       "http://maps.example:8443"},
      {"Host: h\r\nX-Forwarded-Proto: gopher\r\n", "", "http://h"},
      {"Host: h\r\nX-Forwarded-Proto: HTTPS, http\r\n", "", "https://h"},
      {"Host: h\r\nX-Forwarded-Host: evil\"}\r\n", "", "http://h"},
      {"Host: [::1]:99999\r\nX-Forwarded-Host: [::1]:99999\r\n", "", listening},
      // The public URL wins over everything the request says.
      {"Host: h\r\nX-Forwarded-Host: maps.example\r\n", "https://tiles.example/quilt",
       "https://tiles.example/quilt"},
      {"Host: [::1]:99999\r\n", "https://tiles.example", "https://tiles.example"},
  };
  for (const Json& c : bases) {
    ServeOptions options;
    options.public_url = c.public_url;
    const Response r = Answer("GET /satellite.json HTTP/1.1\r\n" + c.fields + "\r\n", options);
    ASSERT_EQ(r.status, 200) << c.fields;
    EXPECT_NE(r.body.find("\"tiles\":[\"" + c.base + "/satellite/{z}/{x}/{y}.jpg\"]"),
              std::string::npos)
        << c.fields << r.body;
  }
  // HTTP/1.0 may name no host at all.
  EXPECT_NE(Answer("GET /satellite.json HTTP/1.0\r\n\r\n").body.find(listening + "/satellite/"),
            std::string::npos);
  // zoom level 2 is the web's z 1.
  EXPECT_NE(Answer(Get("/satellite.json")).body.find("\"minzoom\":1,\"maxzoom\":1"),
            std::string::npos);
}

TEST(ResponderTest, LeafletFilesAreRegionsOfTheirFile) {
  testing::ScratchDir dir;
  ASSERT_TRUE(testing::WriteFile(dir / "leaflet.js", "var L = 1;\n"));  // 11 bytes
  ASSERT_TRUE(testing::WriteFile(dir / "images/layers.png", "png"));
  ServeOptions options;
  options.leaflet_dir = dir.path();
  const Response script = Answer(Get("/leaflet/leaflet.js"), options);
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.Header("content-type"), "text/javascript");
  EXPECT_EQ(script.Header("content-length"), "11");
  ASSERT_TRUE(script.file);
  EXPECT_EQ(script.offset, 0u);
  EXPECT_EQ(script.length, 11u);
  EXPECT_TRUE(script.body.empty());
  EXPECT_FALSE(script.Header("last-modified").empty());
  EXPECT_EQ(Answer(Get("/leaflet/images/layers.png"), options).Header("content-type"), "image/png");
  // A range is a narrower region of the same file.
  const Response part = Answer(Get("/leaflet/leaflet.js", "Range: bytes=4-4\r\n"), options);
  EXPECT_EQ(part.status, 206);
  ASSERT_TRUE(part.file);
  EXPECT_EQ(part.offset, 4u);
  EXPECT_EQ(part.length, 1u);
  // HEAD sends no region at all.
  const Response head = Answer(Request("HEAD", "/leaflet/leaflet.js"), options);
  EXPECT_FALSE(head.file);
  EXPECT_EQ(head.Header("content-length"), "11");
  EXPECT_EQ(Answer(Get("/leaflet/../leaflet.js"), options).status, 404);
}

TEST(ResponderTest, CorsFieldsFollowTheOption) {
  const std::string expose = "ETag, Content-Range, Content-Length";
  const std::string preflight =
      "Origin: http://a.example\r\nAccess-Control-Request-Method: GET\r\n";
  // By default any origin may read every answer, and the fields a tile
  // client needs beyond the safelisted ones are exposed.
  Check({{Get(kTile),
          200,
          {{"Access-Control-Allow-Origin", "*"},
           {"Access-Control-Expose-Headers", expose},
           {"Vary", ""}},
          kJpeg},
         {Get("/satellite.json"), 200, {{"Access-Control-Allow-Origin", "*"}}, std::nullopt},
         {Get("/"), 200, {{"Access-Control-Allow-Origin", "*"}}, std::nullopt},
         {Request("HEAD", kTile), 200, {{"Access-Control-Allow-Origin", "*"}}, ""},
         {Get("/nothing"), 404, {{"Access-Control-Allow-Origin", "*"}}, "no such tile\n"},
         {Request("OPTIONS", kTile, preflight),
          204,
          {{"Access-Control-Allow-Origin", "*"},
           {"Access-Control-Allow-Methods", "GET, HEAD"},
           {"Access-Control-Allow-Headers", "Range, If-None-Match, If-Modified-Since"},
           {"Access-Control-Max-Age", "86400"},
           {"Allow", "GET, HEAD, OPTIONS"}},
          ""}});
  // One origin: only its requests are allowed, and every answer varies by
  // Origin so that a cache keeps them apart.
  ServeOptions one;
  one.cors = "https://a.example";
  const std::string mine = "Origin: https://a.example\r\n";
  Check({{Get(kTile, mine),
          200,
          {{"Access-Control-Allow-Origin", "https://a.example"},
           {"Access-Control-Expose-Headers", expose},
           {"Vary", "Origin"}},
          kJpeg},
         {Get(kTile, "Origin: https://b.example\r\n"),
          200,
          {{"Access-Control-Allow-Origin", ""},
           {"Access-Control-Expose-Headers", ""},
           {"Vary", "Origin"}},
          kJpeg},
         {Get(kTile, "Origin: http://a.example\r\n"),  // another scheme: another origin
          200,
          {{"Access-Control-Allow-Origin", ""}},
          kJpeg},
         {Get(kTile), 200, {{"Access-Control-Allow-Origin", ""}, {"Vary", "Origin"}}, kJpeg},
         {Request("OPTIONS", kTile, mine + "Access-Control-Request-Method: GET\r\n"),
          204,
          {{"Access-Control-Allow-Origin", "https://a.example"},
           {"Access-Control-Allow-Methods", "GET, HEAD"}},
          ""},
         {Request("OPTIONS", kTile, "Origin: https://b.example\r\n"),
          204,
          {{"Access-Control-Allow-Origin", ""}, {"Access-Control-Allow-Methods", ""}},
          ""}},
        one);
  // Off: no CORS field at all; OPTIONS still names the methods.
  ServeOptions none;
  none.cors = "";
  Check(
      {{Get(kTile, mine),
        200,
        {{"Access-Control-Allow-Origin", ""}, {"Access-Control-Expose-Headers", ""}, {"Vary", ""}},
        kJpeg},
       {Request("OPTIONS", kTile, preflight),
        204,
        {{"Access-Control-Allow-Methods", ""}, {"Allow", "GET, HEAD, OPTIONS"}},
        ""}},
      none);
}

// OneTile as a source that may block, with tr at hand or nothing.
class SlowTile final : public TileSource {
 public:
  explicit SlowTile(bool tr_at_hand) : tr_at_hand_(tr_at_hand) {}
  std::optional<TileBody> Get(const TileRequest& request) const override {
    return inner_.Get(request);
  }
  SourceReply Answer(const TileRequest& request) const override { return inner_.Answer(request); }
  bool MayBlock() const override { return true; }
  std::optional<SourceReply> TryAnswer(const TileRequest& request) const override {
    if (!tr_at_hand_ || request.tile.name != "tr") return std::nullopt;
    return inner_.Answer(request);
  }
  std::optional<Extent> Coverage(TileKind kind) const override { return inner_.Coverage(kind); }

 private:
  OneTile inner_;
  bool tr_at_hand_;
};

// TryRespond answers at once what needs no wait; for the rest it names the
// tile, and RespondWith, given the source's reply, answers exactly as
// Respond does (validators, ranges and HEAD included).
TEST(ResponderTest, SlowSourcesAreAnsweredInTwoSteps) {
  const SlowTile some(true), none(false);
  const ServeOptions options;
  struct Step {
    const SlowTile& source;
    std::string wire;
    const char* waits_for;  // the tile asked for later; null: answered at once
  };
  const Step cases[] = {
      {some, Get("/satellite/1/1/0.jpg"), nullptr},  // tr: at hand
      {some, Get("/kh?v=1&t=tr", "If-None-Match: \"t1\"\r\n"), nullptr},
      {none, Get("/satellite.json"), nullptr},
      {none, Get("/"), nullptr},
      {none, Request("OPTIONS", "/satellite/1/0/0.jpg"), nullptr},
      {none, Request("POST", "/satellite/1/0/0.jpg"), nullptr},
      {none, Get("/satellite/1/2/0.jpg"), nullptr},  // off the map: no source asked
      {none, Get("/satellite/1/0/0.jpg"), "tq"},     // 503 with Retry-After
      {none, Get("/satellite/1/0/1.jpg"), "tt"},     // dropped
      {none, Get("/satellite/1/1/1.jpg"), "ts"},     // missing
      {none, Get("/satellite/1/1/0.jpg"), "tr"},
      {none, Request("HEAD", "/satellite/1/1/0.jpg"), "tr"},
      {none, Get("/satellite/1/1/0.jpg", "Range: bytes=2-5\r\n"), "tr"},
      {none, Get("/satellite/1/1/0.jpg", "If-None-Match: \"t1\"\r\n"), "tr"},
      {none, Get("/satellite/1/1/0.jpg", "If-Modified-Since: " + std::string(kModified) + "\r\n"),
       "tr"},
  };
  for (const Step& c : cases) {
    const TileSource& source = c.source;
    const std::string what = c.wire.substr(0, c.wire.find("\r\n"));
    RequestHead head;
    size_t consumed = 0;
    std::string reason;
    ASSERT_EQ(ParseHead(c.wire, head, consumed, reason), HeadStatus::kComplete) << what;
    const Response whole = Respond(head, source, options, kListening);
    TileRequest waiting;
    std::optional<Response> r = TryRespond(head, source, options, kListening, waiting);
    if (c.waits_for == nullptr) {
      ASSERT_TRUE(r.has_value()) << what;
    } else {
      ASSERT_FALSE(r.has_value()) << what;
      EXPECT_EQ(waiting.tile.name, c.waits_for) << what;
      r = RespondWith(head, source.Answer(waiting), source, options, kListening);
    }
    EXPECT_EQ(r->status, whole.status) << what;
    EXPECT_EQ(r->headers, whole.headers) << what;
    EXPECT_EQ(r->body, whole.body) << what;
    EXPECT_EQ(r->close, whole.close) << what;
    EXPECT_EQ(r->drop, whole.drop) << what;
  }
  // What stands in for a reply that never came is framed like any failure.
  RequestHead head;
  size_t consumed = 0;
  std::string reason;
  const std::string wire = Get("/satellite/1/0/0.jpg", "Origin: https://a.example\r\n");
  ASSERT_EQ(ParseHead(wire, head, consumed, reason), HeadStatus::kComplete);
  SourceReply timeout;
  timeout.status = 504;
  timeout.reason = "too slow";
  const Response late = RespondWith(head, timeout, none, options, kListening);
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.body, "too slow\n");
  EXPECT_EQ(late.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(late.close);
}

TEST(HttpTest, HostsAndBaseUrls) {
  const std::pair<const char*, bool> hosts[] = {
      {"h", true},
      {"tiles.example.org", true},
      {"tiles.example.org:8080", true},
      {"127.0.0.1:65535", true},
      {"[::1]", true},
      {"[2001:db8::7]:443", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"", false},
      {"h:", false},
      {"h:0", false},
      {"h:65536", false},
      {"h:080808", false},
      {"h:8a", false},
      {"[::1]:99999", false},
      {"[::1", false},
      {"[h]:80", false},
      {"[::1]:", false},
      {"::1", false},  // an IPv6 address goes in brackets
      {"a_b", false},
      {"a b", false},
      {"a..b", false},
      {".a", false},
      {"a-.b", false},
      {"-a", false},
      {"a@b", false},
      {"user@h:80", false},
  };
  for (const auto& [text, good] : hosts) EXPECT_EQ(IsHostPort(text), good) << text;

  struct Url {
    const char* text;
    bool path_allowed;
    const char* parsed;  // nullptr: refused
  };
  const Url urls[] = {
      {"https://a.example", false, "https://a.example"},
      {"HTTPS://A.Example:8443/", false, "https://a.example:8443"},
      {"http://[::1]:8470", false, "http://[::1]:8470"},
      {"https://a.example/tiles", false, nullptr},
      {"https://a.example/tiles/", true, "https://a.example/tiles"},
      {"https://a.example/My%20Tiles", true, "https://a.example/My%20Tiles"},
      {"https://a.example/t?x=1", true, nullptr},
      {"https://a.example/t#x", true, nullptr},
      {"https://a.example/\"t", true, nullptr},
      {"https://a.example/<t>", true, nullptr},
      {"ftp://a.example", true, nullptr},
      {"https://", true, nullptr},
      {"https://[::1]:99999", true, nullptr},
      {"a.example", true, nullptr},
      {"*", false, nullptr},
  };
  for (const Url& u : urls) {
    const auto parsed = ParseBaseUrl(u.text, u.path_allowed);
    EXPECT_EQ(parsed.has_value(), u.parsed != nullptr) << u.text;
    if (parsed && u.parsed) {
      EXPECT_EQ(*parsed, u.parsed);
    }
  }
}

}  // namespace
}  // namespace quilt::serve
