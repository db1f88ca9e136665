// The OGC services through the responder, without a socket: key-value
// parsing, GetTile answered as the XYZ route answers, and the exception
// documents with their codes and statuses (OWS 1.1 for WMTS, WMS 1.3.0's
// ServiceExceptionReport).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "serve/ogc_common.h"
#include "serve/responder.h"
#include "serve/viewer.h"
#include "tools/serve/one_tile_source.h"

namespace quilt::serve {
namespace {

using fakes::kJpeg;
using fakes::OneTile;

// Runs one request through ParseHead and Respond over a new OneTile, so no case sees what an
// earlier one left. Each field in fields must end in its own CRLF, because the blank line that
// closes the head is appended straight after it. A failed parse is reported but does not stop the
// call.
Response Answer(const std::string& target, const ServeOptions& options = {},
                const std::string& method = "GET", const std::string& fields = "") {
  const std::string wire = method + " " + target + " HTTP/1.1\r\nHost: h:1\r\n" + fields + "\r\n";
  RequestHead head;
  size_t consumed = 0;
  std::string reason;
  EXPECT_EQ(ParseHead(wire, head, consumed, reason), HeadStatus::kComplete);
  return Respond(head, OneTile(), options, "127.0.0.1:8470");
}

// Plain substring search, with case and spacing significant; an empty part is found in any text.
bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Seven pieces go in and five parameters come out: the later SERVICE loses to the first, and the
// piece with an empty name is dropped. A name without "=" stays, with an empty value.
TEST(OgcKvpTest, NamesWithoutCaseFirstWinsAndEscapes) {
  const auto params = ParseKvp("service=WMTS&Request=a+b%20c&SERVICE=WMS&flag&=x&ZZ=1&AA=2");
  ASSERT_TRUE(params);
  const std::map<std::string, std::string> expected = {
      {"SERVICE", "WMTS"}, {"REQUEST", "a b c"}, {"FLAG", ""}, {"ZZ", "1"}, {"AA", "2"}};
  // The loop below looks up expected names only; the count is what catches a duplicate or nameless
  // entry kept by mistake.
  EXPECT_EQ(params->size(), expected.size());
  for (const auto& [name, value] : expected) {
    // Must be an ASSERT, since the next line dereferences what Find returns.
    ASSERT_TRUE(params->Find(name)) << name;
    EXPECT_EQ(*params->Find(name), value) << name;
  }
  EXPECT_FALSE(params->Find("service"));  // names are kept in upper case
  EXPECT_FALSE(params->Find("ZZZ"));
  // A malformed escape refuses the whole query instead of passing through as text, while an empty
  // query is valid and holds nothing.
  EXPECT_FALSE(ParseKvp("a=%zz"));
  EXPECT_EQ(ParseKvp("")->size(), 0u);
}

// One GET and what its answer must show: status and type are compared whole, the body only by the
// fragments in parts.
struct Case {
  std::string target;
  int status;
  std::string type;
  std::vector<std::string> parts;  // the body holds each
};

TEST(OgcResponderTest, AnswersAndExceptions) {
  // Stops before the row and column so that each case adds its own. Matrix 1 is 2 x 2: column 2 is
  // past its edge (TileOutOfRange), -1 is no index at all (InvalidParameterValue), and row 1,
  // column 1 is valid but not held (404).
  const std::string tile =
      "/wmts?SERVICE=WMTS&REQUEST=GetTile&LAYER=satellite&TILEMATRIXSET=WebMercatorQuad"
      "&FORMAT=image/jpeg&TILEMATRIX=1";
  const std::string xml = "text/xml";
  // Ends inside the open quote, so a case can run on through the code into the locator and check
  // that both belong to the same exception.
  const std::string owsx = "<Exception exceptionCode=\"";
  // The box runs from the map's centre to its north-east corner, which is the ground of matrix 1,
  // row 0, column 1, the tile the source holds. FORMAT is left for the cases to add.
  const std::string map =
      "/wms?SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=satellite&STYLES=&CRS=EPSG:3857"
      "&BBOX=0,0,20037508,20037508&WIDTH=64&HEIGHT=64";
  // The path forms put the row before the column: 1/0/1 is matrix 1, row 0, column 1. The services
  // differ in how they refuse: an unknown layer is 404 in a WMTS path but 400 in WMS, and
  // GetFeatureInfo is 501 in WMTS but 400 in WMS.
  const std::vector<Case> cases = {
      // The source holds tr only: one layer, matrix 1 limited to row 0, column 1.
      {"/wmts?service=wmts&request=GetCapabilities",
       200,
       xml,
       {"<ows:Identifier>satellite</ows:Identifier>",
        "<TileMatrix>1</TileMatrix><MinTileRow>0</MinTileRow><MaxTileRow>0</MaxTileRow>"
        "<MinTileCol>1</MinTileCol><MaxTileCol>1</MaxTileCol>",
        "template=\"http://h:1/wmts/1.0.0/satellite/{Style}/{TileMatrixSet}/{TileMatrix}/"
        "{TileRow}/{TileCol}.jpg\"",
        // Matrix 0's scale: 2 pi 6378137 / 256 / 0.00028.
        "<ScaleDenominator>559082264.0287178</ScaleDenominator>"}},
      {"/wmts/1.0.0/WMTSCapabilities.xml", 200, xml, {"<Format>image/jpeg</Format>"}},
      {tile + "&TILEROW=0&TILECOL=1", 200, "image/jpeg", {kJpeg}},
      {"/wmts/1.0.0/satellite/default/WebMercatorQuad/1/0/1.jpg", 200, "image/jpeg", {kJpeg}},
      {"/ogc/collections/satellite/map/tiles/WebMercatorQuad/1/0/1", 200, "image/jpeg", {kJpeg}},
      // Missing from the source, failing in it, off the matrix.
      {tile + "&TILEROW=1&TILECOL=1", 404, xml, {owsx + "NoApplicableCode"}},
      {"/wmts/1.0.0/satellite/default/WebMercatorQuad/1/0/0.jpg",
       503,
       "text/plain; charset=utf-8",
       {"upstream busy"}},
      {tile + "&TILEROW=0&TILECOL=2", 400, xml, {owsx + "TileOutOfRange\" locator=\"TILECOL\""}},
      {tile + "&TILEROW=-1&TILECOL=0",
       400,
       xml,
       {owsx + "InvalidParameterValue\" locator=\"TILEROW\""}},
      {"/wmts?SERVICE=WMTS&REQUEST=GetTile&LAYER=satellite",
       400,
       xml,
       {owsx + "MissingParameterValue\" locator=\"TILEMATRIXSET\""}},
      {"/wmts?SERVICE=WMTS&REQUEST=GetTile&LAYER=satellite&TILEMATRIXSET=GoogleCRS84Quad"
       "&TILEMATRIX=1&TILEROW=0&TILECOL=1&FORMAT=image/jpeg",
       400,
       xml,
       {owsx + "InvalidParameterValue\" locator=\"TILEMATRIXSET\""}},
      {tile + "&TILEROW=0&TILECOL=1&STYLE=fancy", 400, xml, {"locator=\"STYLE\""}},
      {"/wmts?SERVICE=WMTS&REQUEST=GetFeatureInfo", 501, xml, {owsx + "OperationNotSupported"}},
      {"/wmts?REQUEST=GetCapabilities", 400, xml, {"locator=\"SERVICE\""}},
      {"/wmts/1.0.0/roads/default/WebMercatorQuad/1/0/1.jpg", 404, xml, {"locator=\"LAYER\""}},
      // WMS: capabilities, a map (the fake tile doesn't decode: background only), exceptions.
      {"/wms?SERVICE=WMS&REQUEST=GetCapabilities",
       200,
       xml,
       {"<Name>satellite</Name>", "<MaxWidth>4096</MaxWidth>",
        "<OnlineResource xlink:type=\"simple\" xlink:href=\"http://h:1/wms?\"/>"}},
      {map + "&FORMAT=image/png", 200, "image/png", {"\x89PNG"}},
      {map + "&FORMAT=image/jpeg", 200, "image/jpeg", {"\xFF\xD8\xFF"}},
      {map + "&FORMAT=image/gif", 400, xml, {"<ServiceException code=\"InvalidFormat\">"}},
      {"/wms?SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=satellite&CRS=EPSG:32633"
       "&BBOX=0,0,1,1&WIDTH=1&HEIGHT=1&FORMAT=image/png",
       400,
       xml,
       {"code=\"InvalidCRS\""}},
      {"/wms?SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=roads&CRS=EPSG:3857"
       "&BBOX=0,0,1,1&WIDTH=1&HEIGHT=1&FORMAT=image/png",
       400,
       xml,
       {"code=\"LayerNotDefined\""}},
      {"/wms?SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=satellite&CRS=EPSG:3857"
       "&BBOX=0,0,1,1&WIDTH=4097&HEIGHT=1&FORMAT=image/png",
       400,
       xml,
       {"WIDTH and HEIGHT are 1 to 4096"}},
      {"/wms?SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=satellite&CRS=EPSG:3857"
       "&BBOX=1,0,0,1&WIDTH=1&HEIGHT=1&FORMAT=image/png",
       400,
       xml,
       {"BBOX is minx,miny,maxx,maxy"}},
      {"/wms?SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=satellite&BBOX=0,0,1,1",
       400,
       xml,
       {"CRS is missing"}},
      {"/wms?SERVICE=WMS&REQUEST=GetFeatureInfo", 400, xml, {"code=\"OperationNotSupported\""}},
      // OGC API: the source holds no map tiles.
      {"/ogc/tileMatrixSets/WebMercatorQuad",
       200,
       "application/json",
       {"\"pointOfOrigin\":[-20037508.3427892,20037508.3427892]"}},
      {"/ogc/collections/satellite/map/tiles/WebMercatorQuad",
       200,
       "application/json",
       {"\"tileMatrix\":\"1\",\"minTileRow\":0,\"maxTileRow\":0,\"minTileCol\":1,"
        "\"maxTileCol\":1"}},
      {"/ogc/collections/map", 404, "application/json", {"NotFound"}},
  };
  // EXPECT lets the remaining cases run after a failure, with the target naming the one that
  // failed. Content-Length is checked for exceptions and pictures alike.
  for (const Case& c : cases) {
    const Response r = Answer(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << c.target;
    for (const std::string& part : c.parts) EXPECT_TRUE(Holds(r.body, part)) << c.target << part;
  }
}

// The ETag's quotes are part of its value, so If-None-Match has to send them back to get a 304. A
// byte range includes both ends: 0-3 is four bytes, hence substr(0, 4).
TEST(OgcResponderTest, GetTileKeepsTheTilesValidatorsAndRanges) {
  const std::string rest = "/wmts/1.0.0/satellite/default/WebMercatorQuad/1/0/1.jpg";
  const Response whole = Answer(rest);
  EXPECT_EQ(whole.Header("ETag"), "\"t1\"");
  const Response part = Answer(rest, {}, "GET", "Range: bytes=0-3\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, kJpeg.substr(0, 4));
  EXPECT_EQ(Answer(rest, {}, "GET", "If-None-Match: \"t1\"\r\n").status, 304);
  // HEAD of a document: its length, no body.
  const Response head = Answer("/wmts/1.0.0/WMTSCapabilities.xml", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_NE(head.Header("Content-Length"), "0");
}

TEST(OgcResponderTest, DocumentsUseThePublicUrl) {
  ServeOptions options;
  options.public_url = "https://maps.example/q";
  EXPECT_TRUE(Holds(Answer("/wmts/1.0.0/WMTSCapabilities.xml", options).body,
                    "template=\"https://maps.example/q/wmts/1.0.0/satellite/"));
  EXPECT_TRUE(Holds(Answer("/wms?SERVICE=WMS&REQUEST=GetCapabilities", options).body,
                    "xlink:href=\"https://maps.example/q/wms?\""));
  EXPECT_TRUE(Holds(Answer("/ogc", options).body, "\"href\":\"https://maps.example/q/ogc/"));
}

// In these literals \\\" stands for a backslash and a quote: the page must hold the links with
// their quotes escaped, and the ampersand as &amp;, so a change to the page's quoting breaks the
// match.
TEST(OgcResponderTest, TheViewerLinksTheCapabilities) {
  // Relative links, so that they work below a reverse proxy's prefix too.
  EXPECT_TRUE(Holds(ViewerPage(), "href=\\\"wmts/1.0.0/WMTSCapabilities.xml\\\""));
  EXPECT_TRUE(Holds(ViewerPage(), "href=\\\"wms?SERVICE=WMS&amp;REQUEST=GetCapabilities\\\""));
}

}  // namespace
}  // namespace quilt::serve
