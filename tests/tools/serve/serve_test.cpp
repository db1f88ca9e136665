// The tile server of `quilt serve`: request parsing, the synthetic tiles, the
// sources, and HTTP behaviour (absolute form, keep-alive, several clients).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/cache_format.h"
#include "quilt/quilt.h"
#include "serve/server.h"
#include "serve/synthetic_tile.h"
#include "serve/tile_request.h"
#include "serve/tile_source.h"
#include "support/cache_files.h"
#include "support/http_client.h"
#include "support/scratch.h"
#include "tools/image_util.h"
#include "tools/serve/server_fixture.h"

namespace quilt::serve {
namespace {

using Query = std::multimap<std::string, std::string>;

TEST(TileRequestTest, NamesAndIndicesAgree) {
  struct Case {
    const char* name;
    int zoom;
    int64_t column, row;
  };
  // Names of the tile-name rules: q upper left, r upper right, s lower
  // right, t lower left; trtqr is tile (9, 4) of zoom level 5.
  const Case cases[] = {{"t", 1, 0, 0},
                        {"tq", 2, 0, 0},
                        {"tr", 2, 1, 0},
                        {"tt", 2, 0, 1},
                        {"ts", 2, 1, 1},
                        {"trt", 3, 2, 1},
                        {"tss", 3, 3, 3},
                        {"trtqr", 5, 9, 4},
                        {"tqqqqqqqqqqqqqqqqqqq", 20, 0, 0},
                        {"tsssssssssssssssssss", 20, 524287, 524287}};
  for (const Case& c : cases) {
    auto from_name = TileFromName(c.name);
    ASSERT_TRUE(from_name) << c.name;
    EXPECT_EQ(from_name->zoom, c.zoom) << c.name;
    EXPECT_EQ(from_name->column, c.column) << c.name;
    EXPECT_EQ(from_name->row, c.row) << c.name;
    auto from_index = TileFromIndex(c.column, c.row, c.zoom);
    ASSERT_TRUE(from_index) << c.name;
    EXPECT_EQ(from_index->name, c.name);
  }
}

TEST(TileRequestTest, AgreesWithTheLibraryNames) {
  for (int zoom = 1; zoom <= 12; ++zoom) {
    const int64_t side = int64_t{1} << (zoom - 1);
    for (int64_t column : {int64_t{0}, side / 3, side - 1}) {
      for (int64_t row : {int64_t{0}, side / 2, side - 1}) {
        char name[32] = {};
        _GetBlockName(static_cast<int32_t>(column), static_cast<int32_t>(row), zoom, name);
        auto tile = TileFromName(name);
        ASSERT_TRUE(tile) << name;
        EXPECT_EQ(tile->column, column) << name;
        EXPECT_EQ(tile->row, row) << name;
      }
    }
  }
}

TEST(TileRequestTest, RefusesWhatNamesNoTile) {
  for (const char* name : {"", "q", "tx", "tQ", "t t", "tqqqqqqqqqqqqqqqqqqqqqqqqqqq" /* 28 */})
    EXPECT_FALSE(TileFromName(name)) << name;
  EXPECT_FALSE(TileFromIndex(2, 0, 2));   // off the map to the east
  EXPECT_FALSE(TileFromIndex(0, -1, 2));  // above the map
  EXPECT_FALSE(TileFromIndex(0, 0, 0));
  EXPECT_FALSE(TileFromIndex(0, 0, 28));
}

TEST(TileRequestTest, ParsesBothRequestFormsInOriginAndAbsoluteForm) {
  auto kh = ParseTileRequest("/kh", Query{{"n", "404"}, {"v", "7"}, {"t", "trtqr"}});
  ASSERT_TRUE(kh);
  EXPECT_EQ(kh->kind, TileKind::kSatellite);
  EXPECT_EQ(kh->tile.column, 9);
  EXPECT_EQ(kh->tile.row, 4);

  auto absolute = ParseTileRequest("http://127.0.0.3:8470/kh", Query{{"t", "tq"}});
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->tile.name, "tq");

  // zoom=13 in a map request is zoom level 18 - 13 = 5.
  auto mt =
      ParseTileRequest("http://127.0.0.1:8470/mt",
                       Query{{"n", "404"}, {"v", "w2.52"}, {"x", "9"}, {"y", "4"}, {"zoom", "13"}});
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->kind, TileKind::kMap);
  EXPECT_EQ(mt->tile.zoom, 5);
  EXPECT_EQ(mt->tile.name, "trtqr");

  const std::pair<const char*, Query> bad[] = {
      {"/kh", Query{}},
      {"/kh", Query{{"t", "tz"}}},
      {"/mt", Query{{"x", "0"}, {"y", "0"}}},
      {"/mt", Query{{"x", "0"}, {"y", "0"}, {"zoom", "18"}}},   // zoom level 0
      {"/mt", Query{{"x", "16"}, {"y", "0"}, {"zoom", "13"}}},  // off the map
      {"/mt", Query{{"x", "1e3"}, {"y", "0"}, {"zoom", "13"}}},
      {"/tiles", Query{{"t", "t"}}},
      {"http://host/other/kh", Query{{"t", "t"}}},
  };
  for (const auto& [path, query] : bad) EXPECT_FALSE(ParseTileRequest(path, query)) << path;
}

TEST(CacheKeyTest, PacksTwoBitsPerLetter) {
  const uint64_t p36 = uint64_t{1} << 36, p38 = uint64_t{1} << 38;
  const std::pair<std::string, uint64_t> cases[] = {
      {"t", 3 * p38},
      {"tq", 3 * p36},
      {"tr", p38 + 3 * p36},
      {"tqrs", 2 * p38 + p36 + 3 * (uint64_t{1} << 32)},
      {"t" + std::string(19, 'q'), 3},
      {std::string(20, 't'), (uint64_t{1} << 40) - 1},
      {"", 0},
  };
  for (const auto& [name, key] : cases)
    EXPECT_EQ(static_cast<uint64_t>(quilt::core::TileKey(name)), key) << name;
}

TEST(SyntheticTileTest, ColourFollowsItsFormula) {
  // zoom 5, column 9, row 4: red 64 + (423 + 65) mod 160 = 72, green
  // 64 + (236 + 145) mod 160 = 125, blue 64 + (403 + 355) mod 160 = 182.
  const Rgb c = SyntheticColor(5, 9, 4);
  EXPECT_EQ(c.red, 72);
  EXPECT_EQ(c.green, 125);
  EXPECT_EQ(c.blue, 182);
  // zoom 1, tile (0, 0): 64 + 13, 64 + 29, 64 + 71.
  const Rgb w = SyntheticColor(1, 0, 0);
  EXPECT_EQ(w.red, 77);
  EXPECT_EQ(w.green, 93);
  EXPECT_EQ(w.blue, 135);
}

void ExpectSampleColours(const test::Image& image, const TileId& tile, int tolerance) {
  ASSERT_EQ(image.width, 256);
  ASSERT_EQ(image.height, 256);
  const Rgb c = SyntheticColor(tile.zoom, tile.column, tile.row);
  for (int i = 0; i < 8; ++i) {
    for (int y : {16, 240}) {
      const uint8_t* p = image.At(16 + 32 * i, y);
      EXPECT_NEAR(p[0], c.red, tolerance) << tile.name << " at " << 16 + 32 * i << "," << y;
      EXPECT_NEAR(p[1], c.green, tolerance) << tile.name;
      EXPECT_NEAR(p[2], c.blue, tolerance) << tile.name;
    }
  }
}

TEST(SyntheticTileTest, JpegFitsTheFetchAndShowsTheColour) {
  for (const char* name : {"t", "trtqr", "tsssssssssssssssssssssssss" /* 26 letters */}) {
    const TileId tile = *TileFromName(name);
    const std::string jpeg = SyntheticJpeg(tile, "kh");
    // The fetch accepts only JPEG bodies with a JFIF header, in 30720 bytes.
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg.substr(0, 4), std::string("\xFF\xD8\xFF\xE0", 4));
    EXPECT_LT(jpeg.size(), 30720u) << name;
    test::Image image;
    ASSERT_TRUE(test::DecodeJpeg(jpeg, image));
    ExpectSampleColours(image, tile, 6);
  }
}

TEST(SyntheticTileTest, PngIsExactAtTheSamples) {
  const TileId tile = *TileFromName("trtqr");
  const std::string png = SyntheticPng(tile, "mt");
  EXPECT_EQ(png.substr(0, 4), "\x89PNG");
  EXPECT_LT(png.size(), 30720u);
  test::Image image;
  ASSERT_TRUE(test::DecodePng(png, image));
  ExpectSampleColours(image, tile, 0);
  // Neighbouring tiles differ.
  const Rgb a = SyntheticColor(5, 9, 4), b = SyntheticColor(5, 10, 4), c = SyntheticColor(5, 9, 5);
  EXPECT_NE(a.red, b.red);
  EXPECT_NE(a.green, c.green);
}

// ---- HTTP -----------------------------------------------------------------

using Connection = testing::HttpClient;

using ServerTest = ServerFixture;

TEST_F(ServerTest, SyntheticTilesInOriginAndAbsoluteFormOverOneConnection) {
  Start(MakeSyntheticSource());
  Connection connection(port_);
  ASSERT_TRUE(connection.connected());
  // Three requests on one keep-alive connection: origin form, absolute form
  // (as a proxy receives it), then a map tile.
  auto kh = connection.Get("/kh?n=404&v=1&t=trtqr");
  EXPECT_EQ(kh.status, 200);
  EXPECT_EQ(kh.content_type, "image/jpeg");
  EXPECT_EQ(kh.body.substr(0, 4), std::string("\xFF\xD8\xFF\xE0", 4));
  EXPECT_FALSE(kh.close);
  auto absolute = connection.Get("http://127.0.0.2:8470/kh?n=404&v=1&t=trtqr");
  EXPECT_EQ(absolute.status, 200);
  EXPECT_EQ(absolute.body, kh.body);
  auto mt = connection.Get("http://127.0.0.1:8470/mt?n=404&v=w2.52&x=9&y=4&zoom=13");
  EXPECT_EQ(mt.status, 200);
  EXPECT_EQ(mt.content_type, "image/png");
  test::Image image;
  ASSERT_TRUE(test::DecodePng(mt.body, image));
  ExpectSampleColours(image, *TileFromName("trtqr"), 0);
  // Off the map and malformed: 404, and the connection stays usable.
  EXPECT_EQ(connection.Get("/mt?n=404&v=w2.52&x=99&y=4&zoom=13").status, 404);
  EXPECT_EQ(connection.Get("/kh?n=404&v=1&t=bad").status, 404);
  EXPECT_EQ(connection.Get("/kh?n=404&v=1&t=tq").status, 200);
}

TEST_F(ServerTest, SeveralClientsAtOnce) {
  Start(MakeSyntheticSource());
  std::vector<std::thread> clients;
  std::vector<int> ok(6, 0);
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([this, i, &ok] {
      Connection connection(port_);
      for (int j = 0; j < 10; ++j) {
        auto tile = TileFromIndex(i, j, 5);
        if (connection.Get("/kh?n=404&v=1&t=" + tile->name).status == 200) ++ok[i];
      }
    });
  }
  for (auto& client : clients) client.join();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ok[i], 10) << "client " << i;
}

using testing::LittleEndian;
using testing::WriteFile;
using TempDir = testing::ScratchDir;

TEST_F(ServerTest, StoreAnswersItsFilesAndNothingElse) {
  TempDir store;
  std::filesystem::create_directories(store.path() + "/2");
  WriteFile(store.path() + "/2/tr.jpg", std::string("\xFF\xD8\xFF\xE0jpeg", 8));
  WriteFile(store.path() + "/2/tr.png", "\x89PNGpng");
  Start(MakeStoreSource(store.path()));
  Connection connection(port_);
  auto kh = connection.Get("/kh?n=404&v=1&t=tr");
  EXPECT_EQ(kh.status, 200);
  EXPECT_EQ(kh.body, std::string("\xFF\xD8\xFF\xE0jpeg", 8));
  // zoom=16 is zoom level 2; (1, 0) is tr.
  auto mt = connection.Get("/mt?n=404&v=w2.52&x=1&y=0&zoom=16");
  EXPECT_EQ(mt.status, 200);
  EXPECT_EQ(mt.body, "\x89PNGpng");
  EXPECT_EQ(mt.content_type, "image/png");
  EXPECT_EQ(connection.Get("/kh?n=404&v=1&t=tq").status, 404);
}

TEST_F(ServerTest, CacheAnswersByTileName) {
  // A compact cache by hand: magic, index offset, two tiles, then the index
  // (count, then key, offset and size per entry).
  TempDir dir;
  const std::string a = "\xFF\xD8\xFF\xE0tile-tr", b = "\x89PNG-tile-t";
  const std::string file = testing::CacheBytes(
      a + b, {{quilt::core::TileKey("tr"), 16, static_cast<std::int32_t>(a.size())},
              {quilt::core::TileKey("t"), static_cast<std::int64_t>(16 + a.size()),
               static_cast<std::int32_t>(b.size())}});
  WriteFile(dir.path() + "/tiles.qcf", file);
  Start(MakeCacheSource(dir.path() + "/tiles.qcf"));
  Connection connection(port_);
  EXPECT_EQ(connection.Get("/kh?n=404&v=1&t=tr").body, a);
  auto world = connection.Get("/mt?n=404&v=w2.52&x=0&y=0&zoom=17");
  EXPECT_EQ(world.body, b);
  EXPECT_EQ(world.content_type, "image/png");
  EXPECT_EQ(connection.Get("/kh?n=404&v=1&t=tq").status, 404);
}

TEST(CacheSourceTest, RefusesDamagedFiles) {
  TempDir dir;
  const std::string path = dir.path() + "/bad.qcf";
  const std::string& magic = testing::kCacheMagic;
  const std::string damaged[] = {
      "",
      "not a cache at all",
      magic + LittleEndian(0, 8),                          // index offset 0 (a build that stopped)
      magic + LittleEndian(16, 8) + LittleEndian(5, 4),    // five entries announced, none there
      magic + LittleEndian(1000, 8) + LittleEndian(0, 4),  // index offset past the end
      magic + LittleEndian(16, 8) + LittleEndian(0x7FFFFFFF, 4) +
          std::string(40, '\0'),  // 2^31 - 1 entries claimed
  };
  for (const std::string& bytes : damaged) {
    WriteFile(path, bytes);
    EXPECT_THROW(MakeCacheSource(path), std::runtime_error) << bytes.size() << " bytes";
  }
  EXPECT_THROW(MakeCacheSource(dir.path() + "/missing.qcf"), std::runtime_error);
  // An extension that stopped part-way (its mark in bytes 4 to 7) is named,
  // with the command that rolls it back.
  WriteFile(path,
            std::string(" qcf\x01\x02\x03\x04", 8) + LittleEndian(0, 8) + std::string(20, 't'));
  try {
    MakeCacheSource(path);
    ADD_FAILURE() << "a stopped extension was served";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              path + ": an extension stopped part-way: run quilt cache recover " + path);
  }
  // An empty cache (20 bytes) is complete.
  WriteFile(path, magic + LittleEndian(16, 8) + LittleEndian(0, 4));
  EXPECT_NO_THROW(MakeCacheSource(path));
}

TEST(EndpointTest, ParsesAddresses) {
  EXPECT_EQ(ParseEndpoint("http://127.0.0.2:8470").host, "127.0.0.2");
  EXPECT_EQ(ParseEndpoint("http://127.0.0.2:8470").port, 8470);
  EXPECT_EQ(ParseEndpoint("http://tiles.invalid").port, 80);
  EXPECT_EQ(ParseEndpoint("127.0.0.1:0").port, 0);
  // Whether the port was written: only then can it disagree with --port.
  struct Case {
    const char* text;
    const char* host;
    int port;
    bool port_given;
  };
  const Case cases[] = {
      {"8489", "127.0.0.1", 8489, true},  // a port alone is loopback's
      {"0", "127.0.0.1", 0, true},
      {"tiles.invalid", "tiles.invalid", 0, false},
      {"http://tiles.invalid", "tiles.invalid", 80, false},
      {"tiles.invalid:8470", "tiles.invalid", 8470, true},
      {"[::1]:8470", "::1", 8470, true},
      {"[::1]", "::1", 0, false},
  };
  for (const Case& c : cases) {
    const Endpoint endpoint = ParseEndpoint(c.text);
    EXPECT_EQ(endpoint.host, c.host) << c.text;
    EXPECT_EQ(endpoint.port, c.port) << c.text;
    EXPECT_EQ(endpoint.port_given, c.port_given) << c.text;
  }
  for (const char* bad : {"", ":80", "host:port", "host:99999", "http://host/kh", "99999"})
    EXPECT_THROW(ParseEndpoint(bad), std::invalid_argument) << bad;
}

// The font caches of the drawing live until the end of the process.
class DrawingCaches : public ::testing::Environment {
 public:
  void TearDown() override { ReleaseDrawingCaches(); }
};
const auto* const kDrawingCaches = ::testing::AddGlobalTestEnvironment(new DrawingCaches);

}  // namespace
}  // namespace quilt::serve
