// quilt serve --pmtiles: an archive's tiles on every route with the routes'
// HTTP behaviour, tiles found through leaf directories from many threads,
// an archive replaced, removed or rewritten under the server, and files
// that are no archive refused.
#include "serve/pmtiles_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pmtiles/codec.h"
#include "pmtiles/writer.h"
#include "serve/tile_source.h"
#include "support/cache_files.h"
#include "support/http_client.h"
#include "support/scratch.h"
#include "tools/serve/server_fixture.h"

namespace quilt::serve {
namespace {

namespace pm = tool::pmtiles;
using testing::HttpClient;
using testing::ScratchDir;
using testing::WriteFile;

const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "0123456789abcdef";  // 20 bytes
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png tile";

// Writes an archive of (z, x, y, bytes) tiles, the web's numbering, at `path`.
void WriteArchive(
    const std::string& path,
    std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t, std::string>> tiles) {
  std::vector<std::pair<std::uint64_t, std::string>> by_id;
  for (const auto& [z, x, y, bytes] : tiles) by_id.emplace_back(*pm::TileId({z, x, y}), bytes);
  std::sort(by_id.begin(), by_id.end());
  pm::ArchiveWriter writer(path);
  for (const auto& [id, bytes] : by_id) writer.AddTile(id, testing::AsBytes(bytes));
  pm::Header fields;
  fields.tile_type = pm::TileType::kJpeg;
  writer.Commit(fields, "{}");
}

// The archive of the route tests: tr (z 1, x 1, y 0) and trs inside it
// (z 2, x 3, y 1) share one JPEG's bytes; tt (z 1, x 0, y 1) is a PNG.
void WriteRouteArchive(const std::string& path, const std::string& jpeg = kJpeg) {
  WriteArchive(path, {{1, 1, 0, jpeg}, {2, 3, 1, jpeg}, {1, 0, 1, kPng}});
}

class PmtilesServeTest : public ServerFixture {};

TEST_F(PmtilesServeTest, EveryRouteServesTheArchivesTilesByTheirKind) {
  ScratchDir dir;
  WriteRouteArchive(dir / "tiles.pmtiles");
  Start(MakePmtilesSource(dir / "tiles.pmtiles"));
  HttpClient client(port_);
  const std::string map =
      "/wms?SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=satellite&STYLES=&CRS=EPSG:3857"
      "&BBOX=0,0,20037508,20037508&WIDTH=64&HEIGHT=64&FORMAT=image/png";
  struct Case {
    std::string target;
    int status;
    std::string body;  // empty: not compared
    std::string content_type;
  };
  const Case cases[] = {
      // tr on every route: TMS counts y from the south (2 - 1 - 0 = 1); its
      // quadkey is x bit + 2 * y bit = 1; WMTS and OGC API name z/row/column.
      {"/kh?n=404&v=1&t=tr", 200, kJpeg, "image/jpeg"},
      {"/satellite/1/1/0.jpg", 200, kJpeg, "image/jpeg"},
      {"/tms/satellite/1/1/1.jpg", 200, kJpeg, "image/jpeg"},
      {"/quadkey/satellite/1.jpg", 200, kJpeg, "image/jpeg"},
      {"/wmts/1.0.0/satellite/default/WebMercatorQuad/1/0/1.jpg", 200, kJpeg, "image/jpeg"},
      {"/ogc/collections/satellite/map/tiles/WebMercatorQuad/1/0/1", 200, kJpeg, "image/jpeg"},
      {"/satellite/2/3/1.jpg", 200, kJpeg, "image/jpeg"},
      {"/map/1/0/1.png", 200, kPng, "image/png"},
      // A route answers only its kind; an id the archive lacks is missing.
      {"/map/1/1/0.png", 404, "", ""},
      {"/satellite/1/0/1.jpg", 404, "", ""},
      {"/satellite/1/0/0.jpg", 404, "", ""},
      {"/satellite/3/0/0.jpg", 404, "", ""},
      {"/satellite.json", 200, "", "application/json"},
      {"/map.json", 200, "", "application/json"},
      {"/wmts/1.0.0/WMTSCapabilities.xml", 200, "", "text/xml"},
      {"/wms?SERVICE=WMS&REQUEST=GetCapabilities", 200, "", "text/xml"},
      {map, 200, "", "image/png"},
      {"/", 200, "", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const auto reply = client.Get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
    if (!c.content_type.empty()) {
      EXPECT_EQ(reply.content_type, c.content_type) << c.target;
    }
  }
  // The WMTS matrix of z 2 is limited to trs: row 1, column 3.
  EXPECT_NE(client.Get("/wmts/1.0.0/WMTSCapabilities.xml")
                .body.find("<TileMatrix>2</TileMatrix><MinTileRow>1</MinTileRow><MaxTileRow>1"
                           "</MaxTileRow><MinTileCol>3</MinTileCol><MaxTileCol>3</MaxTileCol>"),
            std::string::npos);
}

TEST_F(PmtilesServeTest, TileJsonHasTheTightBoundsOfEachKind) {
  ScratchDir dir;
  WriteRouteArchive(dir / "tiles.pmtiles");
  Start(MakePmtilesSource(dir / "tiles.pmtiles"));
  HttpClient client(port_);
  // Satellite: zooms 1 and 2, bounded by trs alone (the deepest z's tiles):
  // 90 E to 180 E, from atan(sinh(pi / 2)) = 66.51326 N to the equator.
  // Map: tt alone, the south-west quarter: 180 W to 0, the equator to
  // atan(sinh(-pi)) = 85.051129 S.
  struct Case {
    const char* target;
    const char* zooms;
    double west, south, east, north;
  };
  const Case cases[] = {{"/satellite.json", "\"minzoom\":1,\"maxzoom\":2", 90, 0, 180, 66.513260},
                        {"/map.json", "\"minzoom\":1,\"maxzoom\":1", -180, -85.051129, 0, 0}};
  for (const Case& c : cases) {
    const std::string b = client.Get(c.target).body;
    EXPECT_NE(b.find(c.zooms), std::string::npos) << b;
    double west = -1, south = -1, east = -1, north = -1;
    const auto at = b.find("\"bounds\":[");
    ASSERT_NE(at, std::string::npos) << b;
    ASSERT_EQ(std::sscanf(b.c_str() + at + 10, "%lf,%lf,%lf,%lf", &west, &south, &east, &north), 4)
        << b;
    EXPECT_NEAR(west, c.west, 1e-6) << c.target;
    EXPECT_NEAR(south, c.south, 1e-6) << c.target;
    EXPECT_NEAR(east, c.east, 1e-6) << c.target;
    EXPECT_NEAR(north, c.north, 1e-6) << c.target;
  }
}

TEST_F(PmtilesServeTest, HeadValidatorsAndRangesOfArchiveTiles) {
  ScratchDir dir;
  WriteRouteArchive(dir / "tiles.pmtiles");
  Start(MakePmtilesSource(dir / "tiles.pmtiles"));
  HttpClient client(port_);
  const auto full = client.Get("/satellite/1/1/0.jpg");
  ASSERT_EQ(full.status, 200);
  const std::string etag = full.Header("etag");
  ASSERT_GE(etag.size(), 3u);
  EXPECT_EQ(etag.front(), '"');
  // trs shares tr's bytes, so their tag; tt's bytes are others.
  EXPECT_EQ(client.Get("/satellite/2/3/1.jpg").Header("etag"), etag);
  EXPECT_NE(client.Get("/map/1/0/1.png").Header("etag"), etag);
  EXPECT_EQ(full.Header("accept-ranges"), "bytes");
  const auto head = client.Request("HEAD", "/satellite/1/1/0.jpg");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "20");
  EXPECT_EQ(head.Header("etag"), etag);
  EXPECT_EQ(head.body, "");
  struct Case {
    std::string headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"If-None-Match: " + etag + "\r\n", 304, ""},
      {"If-None-Match: \"other\"\r\n", 200, kJpeg},
      {"If-Modified-Since: " + full.Header("last-modified") + "\r\n", 304, ""},
      {"Range: bytes=4-7\r\n", 206, "0123"},
      {"Range: bytes=-4\r\n", 206, "cdef"},
      {"Range: bytes=20-\r\n", 416, ""},
      {"Range: bytes=4-7\r\nIf-Range: \"old\"\r\n", 200, kJpeg},
  };
  for (const Case& c : cases) {
    const auto reply = client.Get("/satellite/1/1/0.jpg", c.headers);
    EXPECT_EQ(reply.status, c.status) << c.headers;
    EXPECT_EQ(reply.body, c.body) << c.headers;
  }
}

// A file body's bytes as the descriptor reads them; where the source mapped
// them too, those the server would send from memory must be the same, and
// the size it gave must be the file's now.
std::optional<std::string> BytesOf(const TileBody& body) {
  std::string read(body.size, '\0');
  if (!body.file->ReadAt(read.data(), read.size(), static_cast<int64_t>(body.offset)))
    return std::nullopt;
  if (body.mapped != nullptr &&
      (std::string(reinterpret_cast<const char*>(body.mapped), body.size) != read ||
       body.file_size != body.file->Size().value_or(-1)))
    return std::nullopt;
  return read;
}

TEST(PmtilesSourceTest, TilesBehindLeafDirectoriesFromManyThreads) {
  ScratchDir dir;
  // 30,000 tiles of z 8 with random gaps of 2 to 6 ids and random lengths:
  // far more entries than a 16 KiB root holds, so they sit in leaf
  // directories. The id after each tile is a gap.
  std::mt19937 random(3);
  std::vector<std::uint64_t> ids;
  std::vector<std::string> bytes;
  std::uint64_t id = pm::FirstIdOfZoom(8);
  for (int i = 0; i < 30000; ++i, id += 2 + random() % 5) {
    ids.push_back(id);
    bytes.push_back(kJpeg + std::to_string(i) + std::string(random() % 300, 'x'));
  }
  const auto bytes_of = [&bytes](std::uint64_t i) { return bytes[i]; };
  {
    pm::ArchiveWriter writer(dir / "many.pmtiles");
    for (std::uint64_t i = 0; i < ids.size(); ++i)
      writer.AddTile(ids[i], testing::AsBytes(bytes_of(i)));
    const pm::ArchiveWriter::Totals totals = writer.Commit(pm::Header{}, "{}");
    ASSERT_GT(totals.leaf_directories, 1u);
  }
  const std::shared_ptr<const TileSource> source = MakePmtilesSource(dir / "many.pmtiles");
  const auto request = [](std::uint64_t tile_id) {
    const pm::Zxy at = *pm::TileOfId(tile_id);
    return TileRequest{TileKind::kSatellite,
                       *TileFromIndex(static_cast<int64_t>(at.x), static_cast<int64_t>(at.y),
                                      static_cast<int>(at.z) + 1)};
  };
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = t; i < ids.size(); i += 4) {
        const std::optional<TileBody> body = source->Get(request(ids[i]));
        if (!body || BytesOf(*body) != bytes_of(i) || source->Get(request(ids[i] + 1))) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  // Small tiles go out from the archive's mapping, with its size as just seen.
  const std::optional<TileBody> first = source->Get(request(ids[0]));
  ASSERT_TRUE(first);
  EXPECT_NE(first->mapped, nullptr);
  EXPECT_EQ(first->file_size, first->file->Size());
}

// What a request for tr answers now: its body, or "status N".
std::string Tr(const TileSource& source) {
  const SourceReply reply = source.Answer({TileKind::kSatellite, *TileFromName("tr")});
  if (!reply.tile) return "status " + std::to_string(reply.status);
  return BytesOf(*reply.tile).value_or("unreadable");
}

TEST(PmtilesSourceTest, AnArchiveChangedUnderTheServerIsReadAnewNeverMixed) {
  ScratchDir dir;
  const std::string path = dir / "tiles.pmtiles";
  const std::string b = kJpeg + "-second", c = kJpeg + "-third";
  WriteRouteArchive(path);
  int reloads = 0;
  const auto source = MakePmtilesSource(path, CacheOptions{0}, [&reloads] { ++reloads; });
  EXPECT_EQ(Tr(*source), kJpeg);
  // Each step changes the path, then asks for tr (every look-up checks).
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string answer;
    int reloads;
  };
  const auto replace = [&](const std::string& bytes_or_archive, bool archive) {
    const std::string next = dir / "next";
    if (archive)
      WriteRouteArchive(next, bytes_or_archive);
    else
      WriteFile(next, bytes_or_archive);
    std::filesystem::rename(next, path);
  };
  const Step steps[] = {
      {"another archive renamed over it", [&] { replace(b, true); }, b, 1},
      // The open file is intact: it goes on serving.
      {"the path removed", [&] { std::filesystem::remove(path); }, b, 1},
      {"no archive renamed over it", [&] { replace("not an archive", false); }, b, 1},
      {"an archive again", [&] { replace(c, true); }, c, 2},
      // The open file itself cut and rewritten: its directories no longer
      // name its bytes, so nothing is served until it is an archive again.
      {"the open file rewritten in place", [&] { WriteFile(path, "PMTiles"); }, "status 503", 2},
      {"an archive written in place",
       [&] {
         WriteRouteArchive(dir / "n2", b);
         std::filesystem::copy_file(dir / "n2", path,
                                    std::filesystem::copy_options::overwrite_existing);
       },
       b, 3},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(Tr(*source), step.answer) << step.what;
    EXPECT_EQ(reloads, step.reloads) << step.what;
  }
}

// Served, with a check period longer than the test: the kernel's notices
// alone tell the server of each change, and the request right after it
// sees it. Changes of other files, or of the mode alone, read nothing anew.
TEST_F(PmtilesServeTest, EachChangeIsSeenByTheNextRequestWithinTheCheckPeriod) {
  ScratchDir dir;
  const std::string path = dir / "tiles.pmtiles";
  const std::string b = kJpeg + "-second", c = kJpeg + "-third";
  WriteRouteArchive(path);
  std::atomic<int> reloads{0};
  Start(MakePmtilesSource(path, CacheOptions{24 * 3600 * 1000}, [&reloads] { ++reloads; }));
  HttpClient client(port_);
  const auto tr = [&client] {
    const HttpClient::Reply reply = client.Get("/satellite/1/1/0.jpg");
    return reply.status == 200 ? reply.body : "status " + std::to_string(reply.status);
  };
  EXPECT_EQ(tr(), kJpeg);
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string answer;
    int reloads;
  };
  const Step steps[] = {
      {"another archive written beside it", [&] { WriteRouteArchive(dir / "other", c); }, kJpeg, 0},
      {"its mode changed",
       [&] { std::filesystem::permissions(path, std::filesystem::perms::owner_read); }, kJpeg, 0},
      // ArchiveWriter writes beside the path and renames over it.
      {"another archive renamed over it", [&] { WriteRouteArchive(path, b); }, b, 1},
      {"the path removed: the open file serves on", [&] { std::filesystem::remove(path); }, b, 1},
      {"an archive created at the name", [&] { std::filesystem::copy_file(dir / "other", path); },
       c, 2},
      {"the open file cut in place", [&] { WriteFile(path, "PMTiles"); }, "status 503", 2},
      // The same file again, written whole in place.
      {"the other archive's bytes written into it",
       [&] { WriteFile(path, testing::ReadFile(dir / "other")); }, c, 3},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(tr(), step.answer) << step.what;
    EXPECT_EQ(reloads.load(), step.reloads) << step.what;
  }
}

TEST(PmtilesSourceTest, FilesThatAreNoArchiveAreRefusedAndKnownByTheirBytes) {
  ScratchDir dir;
  WriteRouteArchive(dir / "archive.bin");  // any name: the bytes tell
  EXPECT_TRUE(IsPmtilesFile(dir / "archive.bin"));
  EXPECT_NO_THROW(MakePmtilesSource(dir / "archive.bin"));
  std::string header_only(pm::kHeaderBytes, '\0');
  header_only.replace(0, 8, std::string("PMTiles\x03", 8));
  std::string version_two = header_only;
  version_two[7] = '\x02';
  const std::pair<const char*, std::string> refused[] = {
      {"empty", ""},
      {"text", "not an archive at all"},
      {"a header naming no root directory", header_only},
      {"version 2", version_two},
      {"a compact cache", testing::CacheBytes("", {})},
  };
  for (const auto& [what, bytes] : refused) {
    WriteFile(dir / "bad", bytes);
    EXPECT_THROW(MakePmtilesSource(dir / "bad"), std::runtime_error) << what;
    EXPECT_EQ(IsPmtilesFile(dir / "bad"), std::string(what) == "a header naming no root directory")
        << what;
  }
  EXPECT_THROW(MakePmtilesSource(dir / "missing"), std::runtime_error);
  EXPECT_FALSE(IsPmtilesFile(dir / "missing"));
}

}  // namespace
}  // namespace quilt::serve
