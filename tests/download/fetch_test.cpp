// The three fetch exports: results, paths, URLs, servers, the session
// variable and the zoom folder.
#include "download/fetch.h"

#include <gtest/gtest.h>

#include <thread>

#include "frame/guard.h"
#include "quilt/quilt.h"
#include "test_env.h"

namespace quilt::download {
namespace {

using testing::DownloadTest;
using testing::JpegBody;
using testing::LoopbackServer;
using testing::PngBody;
using testing::ReadFile;
using testing::Reply;
using testing::Request;
using testing::WriteFile;

// A name is zoom letters long: a leading t, then one letter per bit of column and row from the
// top. Column 9 = 1001 and row 4 = 0100 at zoom 5 pair up as (1,0), (0,1), (0,0), (1,0), which
// gives r, t, q, r after the t. The kind alone decides the extension.
TEST(TilePath, RootZoomNameAndExtension) {
  EXPECT_EQ(TilePath(TileKind::kSatellite, 1, 0, 3, "R"), "R/3/tqr.jpg");
  EXPECT_EQ(TilePath(TileKind::kMap, 9, 4, 5, "/data/tiles"), "/data/tiles/5/trtqr.png");
  // The root is used as it stands: a trailing separator stays.
  EXPECT_EQ(TilePath(TileKind::kSatellite, 0, 0, 1, "R/"), "R//1/t.jpg");
}

TEST(TileUrl, SatelliteAndMapTexts) {
  // Short fake addresses make the chosen server readable in each expected URL. They replace shared
  // state, so the test must put the built-in ones back before it ends.
  download::for_testing::SetServerAddresses({"http://s0", "http://s1", "http://s2", "http://s3"},
                                            {"http://m0", "http://m1", "http://m2", "http://m3"});
  const struct {
    TileKind kind;
    // The server field is the raw counter passed to TileUrl, not a reduced index.
    std::int32_t column, row, zoom, version, server;
    const char* url;
  } cases[] = {
      {TileKind::kSatellite, 9, 4, 5, 123, 0, "http://s0/kh?n=404&v=123&t=trtqr"},
      {TileKind::kSatellite, 0, 0, 1, -7, 2, "http://s2/kh?n=404&v=-7&t=t"},
      // Counters pick server counter & 3: 5 -> 1, -1 -> 3.
      {TileKind::kSatellite, 0, 0, 1, 1, 5, "http://s1/kh?n=404&v=1&t=t"},
      {TileKind::kSatellite, 0, 0, 1, 1, -1, "http://s3/kh?n=404&v=1&t=t"},
      // The map zoom value is 18 - zoom; the version is not used.
      {TileKind::kMap, 9, 4, 5, 123, 1, "http://m1/mt?n=404&v=w2.52&x=9&y=4&zoom=13"},
      {TileKind::kMap, 9, 4, 5, 999, 1, "http://m1/mt?n=404&v=w2.52&x=9&y=4&zoom=13"},
      {TileKind::kMap, 0, 0, 1, 0, 0, "http://m0/mt?n=404&v=w2.52&x=0&y=0&zoom=17"},
      {TileKind::kMap, 5, 6, 18, 0, 0, "http://m0/mt?n=404&v=w2.52&x=5&y=6&zoom=0"},
      {TileKind::kMap, -1, 7, 20, 0, 3, "http://m3/mt?n=404&v=w2.52&x=-1&y=7&zoom=-2"},
  };
  // The checks are EXPECT, not ASSERT, so a mismatch still lets the loop finish and the address
  // reset below run.
  for (const auto& c : cases) {
    EXPECT_EQ(TileUrl(c.kind, c.column, c.row, c.zoom, c.version, c.server), c.url);
  }
  download::for_testing::ResetServerAddresses();
}

// The three exports behind one call shape.
enum class Export { kImageEX, kMapEX, kOneShot };

// Each TEST_P on this fixture runs once per export. The EX exports keep their session in session_
// between calls of one test, while the one-shot export never touches it, so expectations that
// depend on a session branch on IsEX() or GetParam().
class FetchTest : public DownloadTest, public ::testing::WithParamInterface<Export> {
 protected:
  // The session is closed before the base class tears down. One-shot runs get here with session_
  // still null, which _CloseHTTP accepts.
  void TearDown() override {
    _CloseHTTP(&session_);
    DownloadTest::TearDown();
  }

  // Hides the differing signatures of the exports. The version is fixed at 77, which is why
  // satellite requests below are expected to carry v=77.
  std::int32_t Fetch(std::int32_t column, std::int32_t row, std::int32_t zoom, quilt_flag force,
                     quilt_flag download, const char* proxy = "", std::int32_t server = 0) {
    // Held in a local so that the pointer from c_str() stays valid for the whole call.
    const std::string root = root_.string();
    switch (GetParam()) {
      case Export::kImageEX:
        return _GetBlockImageFromHTTPEX(&session_, column, row, zoom, root.c_str(), 77, force,
                                        download, proxy, server);
      case Export::kMapEX:
        return _GetBlockMapFromHTTPEX(&session_, column, row, zoom, root.c_str(), 77, force,
                                      download, proxy, server);
      case Export::kOneShot:
        return _GetBlockImageFromHTTP(column, row, zoom, root.c_str(), 77, force, download, proxy,
                                      server);
    }
    // No test expects -2, so an Export value without a case above would fail its expectations
    // instead of passing for a real result.
    return -2;
  }
  bool IsEX() const { return GetParam() != Export::kOneShot; }
  // Must name the same file the export writes: .png for the map export, .jpg for both satellite
  // ones. The extension follows the kind even when the body served is of the other image type.
  std::filesystem::path Tile(std::int32_t column, std::int32_t row, std::int32_t zoom) const {
    const TileKind kind = GetParam() == Export::kMapEX ? TileKind::kMap : TileKind::kSatellite;
    return TilePath(kind, column, row, zoom, root_.string());
  }

  quilt_session* session_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Exports, FetchTest,
                         ::testing::Values(Export::kImageEX, Export::kMapEX, Export::kOneShot),
                         [](const ::testing::TestParamInfo<Export>& param_info) {
                           // GoogleTest needs these suffixes to be unique, non-empty and made of
                           // plain name characters, so each export is spelled out.
                           switch (param_info.param) {
                             case Export::kImageEX:
                               return std::string("ImageEX");
                             case Export::kMapEX:
                               return std::string("MapEX");
                             case Export::kOneShot:
                               return std::string("OneShot");
                           }
                           return std::string();
                         });

TEST_P(FetchTest, ResultTable) {
  Serve({200, JpegBody(), {}, Reply::Mode::kWhole});
  // Made by hand because the tile is planted before any call could create the folder.
  std::filesystem::create_directory(root_ / "3");
  const auto tile = Tile(1, 0, 3);

  // Present, force false: 1, and nothing at all happens.
  WriteFile(tile, "present");
  EXPECT_EQ(Fetch(1, 0, 3, 0, 1), 1);
  // An EX call looks for the tile before it makes a session, so a hit leaves the variable null.
  EXPECT_EQ(session_, nullptr);
  // Download false, present, force true: 1, nothing downloaded.
  EXPECT_EQ(Fetch(1, 0, 3, 1, 0), 1);
  EXPECT_EQ(ReadFile(tile), "present");
  EXPECT_EQ(server_.RequestCount(), 0u);
  // Download false, absent: -1.
  std::filesystem::remove(tile);
  EXPECT_EQ(Fetch(1, 0, 3, 0, 0), -1);
  EXPECT_EQ(server_.RequestCount(), 0u);
  // Downloaded and written: 0.
  EXPECT_EQ(Fetch(1, 0, 3, 0, 1), 0);
  EXPECT_EQ(ReadFile(tile), JpegBody());
  // Forced over a present tile: downloaded again.
  Serve({200, PngBody(), {}, Reply::Mode::kWhole});
  // The PNG body differs from the JPEG already there, so the read below proves the file was really
  // replaced.
  EXPECT_EQ(Fetch(1, 0, 3, 1, 1), 0);
  EXPECT_EQ(ReadFile(tile), PngBody());
  // The request count carries on across Serve: one for the first download and one for the forced
  // one.
  EXPECT_EQ(server_.RequestCount(), 2u);
  // A failed forced download: -1, the older tile stays.
  Serve({200, "not a tile", {}, Reply::Mode::kWhole});
  EXPECT_EQ(Fetch(1, 0, 3, 1, 1), -1);
  EXPECT_EQ(ReadFile(tile), PngBody());
}

// 0x100 is nonzero as an int but its low byte is 0, so code that tested the whole value would take
// it as true. The request counts tell a real download from an early return.
TEST_P(FetchTest, FlagsReadOnlyTheLowByte) {
  Serve({200, JpegBody(), {}, Reply::Mode::kWhole});
  const auto tile = Tile(2, 1, 3);
  // download = 0x100 is false.
  EXPECT_EQ(Fetch(2, 1, 3, 0, 0x100), -1);
  EXPECT_EQ(server_.RequestCount(), 0u);
  // download = 2 is true.
  EXPECT_EQ(Fetch(2, 1, 3, 0, 2), 0);
  // force = 0x100 is false: the present tile is kept.
  EXPECT_EQ(Fetch(2, 1, 3, 0x100, 1), 1);
  EXPECT_EQ(server_.RequestCount(), 1u);
  // force = 1 and 2 are true.
  EXPECT_EQ(Fetch(2, 1, 3, 1, 1), 0);
  EXPECT_EQ(Fetch(2, 1, 3, 2, 1), 0);
  // One download from the absent tile plus the two forced ones; the 0x100 call added none.
  EXPECT_EQ(server_.RequestCount(), 3u);
  EXPECT_EQ(ReadFile(tile), JpegBody());
}

TEST_P(FetchTest, ZoomOutsideOneToTwentySevenFails) {
  Serve({200, JpegBody(), {}, Reply::Mode::kWhole});
  // With force and download both set and a good reply waiting, only the zoom itself can make these
  // calls fail.
  for (const std::int32_t zoom : {0, -1, 28, 40}) EXPECT_EQ(Fetch(0, 0, zoom, 1, 1), -1) << zoom;
  EXPECT_EQ(server_.RequestCount(), 0u);
  // The zoom is checked before a session is made, so rejected calls leave the variable alone.
  EXPECT_EQ(session_, nullptr);
  // The deepest served level: a 27-letter name.
  EXPECT_EQ(Fetch(0, 0, 27, 0, 1), 0);
  // Zoom 27 has 26 bits per coordinate; column 0 and row 0 make all of them zero, hence 26 q
  // letters after the t.
  EXPECT_TRUE(std::filesystem::exists(
      root_ / "27" /
      (std::string(1, 't') + std::string(26, 'q') + Tile(0, 0, 27).extension().string())));
}

TEST_P(FetchTest, ServerIsCounterAndThree) {
  LoopbackServer servers[4];
  for (auto& s : servers)
    s.SetHandler([](const Request&) { return Reply{200, JpegBody(), {}, Reply::Mode::kWhole}; });
  PointAt({&servers[0], &servers[1], &servers[2], &servers[3]});
  const struct {
    std::int32_t counter;
    int server;
  } cases[] = {{0, 0}, {1, 1}, {5, 1}, {-1, 3}};
  for (const auto& c : cases) {
    // Counts start from zero in each round, so exactly one server may show a request.
    for (auto& s : servers) s.Clear();
    // Every round asks for the same tile. Without force, the second round would find it on disk
    // and return 1 with no request sent.
    EXPECT_EQ(Fetch(9, 4, 5, 1, 1, "", c.counter), 0);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(servers[i].RequestCount(), i == c.server ? 1u : 0u) << c.counter;
  }
  // The request carries the tile's URL text on the chosen server.
  const Request r = servers[3].Requests().at(0);
  EXPECT_EQ(r.request_line, GetParam() == Export::kMapEX
                                ? "GET /mt?n=404&v=w2.52&x=9&y=4&zoom=13 HTTP/1.1"
                                : "GET /kh?n=404&v=77&t=trtqr HTTP/1.1");
  EXPECT_EQ(r.host, servers[3].HostPort());
}

// Through a proxy with the built-in server addresses: the proxy sees the
// absolute URL of the default tile server and the credentials.
TEST_P(FetchTest, ThroughProxyWithDefaultAddresses) {
  // Undoes the test addresses so that the built-in ones appear in the URL. The local proxy answers
  // the request itself, so nothing is fetched from those servers.
  download::for_testing::ResetServerAddresses();
  LoopbackServer proxy([](const Request&) {
    return Reply{200, JpegBody(), {}, Reply::Mode::kWhole};
  });
  const std::string config = proxy.HostPort() + ":user:pw";
  EXPECT_EQ(Fetch(9, 4, 5, 0, 1, config.c_str(), 1), 0);
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string url = GetParam() == Export::kMapEX
                              ? download::MapServerAddress(1) + "/mt?n=404&v=w2.52&x=9&y=4&zoom=13"
                              : download::SatelliteBaseUrl(1) + "?n=404&v=77&t=trtqr";
  EXPECT_EQ(requests[0].target, url);
  EXPECT_EQ(requests[0].proxy_authorization, "Basic dXNlcjpwdw==");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_P(FetchTest, NullProxyIsDirect) {
  Serve({200, JpegBody(), {}, Reply::Mode::kWhole});
  EXPECT_EQ(Fetch(0, 0, 2, 0, 1, nullptr), 0);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// The zoom folder: made by every one-shot call, and by an EX call only when
// it makes the session.
TEST_P(FetchTest, ZoomFolder) {
  Serve({200, JpegBody(), {}, Reply::Mode::kWhole});
  EXPECT_EQ(Fetch(1, 0, 3, 0, 1), 0);
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "3"));
  // The first call already made the EX session, so zoom 4 gets no folder and the write fails; the
  // one-shot call makes the folder and succeeds.
  const std::int32_t expected = IsEX() ? -1 : 0;
  EXPECT_EQ(Fetch(1, 0, 4, 0, 1), expected);
  EXPECT_EQ(std::filesystem::is_directory(root_ / "4"), !IsEX());
  // The EX call did download before failing at the file.
  EXPECT_EQ(server_.RequestCount(), 2u);
  // A missing root is not reported: the write fails.
  const std::string missing = (root_ / "no" / "root").string();
  // The map runs use the image export here too, with the session that the map calls opened.
  const std::int32_t r =
      GetParam() == Export::kOneShot
          ? _GetBlockImageFromHTTP(0, 0, 1, missing.c_str(), 1, 0, 1, "", 0)
          : _GetBlockImageFromHTTPEX(&session_, 0, 0, 1, missing.c_str(), 1, 0, 1, "", 0);
  EXPECT_EQ(r, -1);
}

// Unlike FetchTest, the tests here own the session variable and pass its address, so they can hand
// in null, a broken session or several sessions. Both helpers ask for column 1, row 0 without
// force, so a tile left on disk ends a call early with 1.
class SessionVariableTest : public DownloadTest {
 protected:
  std::int32_t Image(quilt_session** variable, std::int32_t zoom, quilt_flag download,
                     const char* proxy = "") {
    return _GetBlockImageFromHTTPEX(variable, 1, 0, zoom, root_.string().c_str(), 1, 0, download,
                                    proxy, 0);
  }
  std::int32_t Map(quilt_session** variable, std::int32_t zoom, quilt_flag download,
                   const char* proxy = "") {
    return _GetBlockMapFromHTTPEX(variable, 1, 0, zoom, root_.string().c_str(), 1, 0, download,
                                  proxy, 0);
  }
};

TEST_F(SessionVariableTest, Lifecycle) {
  Serve({200, JpegBody(), {}, Reply::Mode::kWhole});
  EXPECT_EQ(Image(nullptr, 3, 1), -1);
  EXPECT_EQ(Map(nullptr, 3, 1), -1);
  EXPECT_EQ(server_.RequestCount(), 0u);

  // A missing tile with download false still makes the session and folder.
  quilt_session* session = nullptr;
  EXPECT_EQ(Image(&session, 3, 0), -1);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "3"));
  quilt_session* const first = session;
  // Satellite and map fetches share it, on one kept-alive connection.
  EXPECT_EQ(Image(&session, 3, 1), 0);
  // The map tile is tqr.png, so the tqr.jpg just written does not count as present and a second
  // download takes place.
  EXPECT_EQ(Map(&session, 3, 1), 0);
  EXPECT_EQ(session, first);
  EXPECT_EQ(server_.Connections(), 1);

  _CloseHTTP(&session);
  EXPECT_EQ(session, nullptr);
  _CloseHTTP(&session);
  EXPECT_EQ(session, nullptr);
  _CloseHTTP(nullptr);

  // A dead session fails every download until it is closed; then the next
  // call makes a working one.
  auto* dead = new THTTPEX("");
  // Leaves a session object with no connection behind it, the state in which DownloadToFile fails
  // without using the network.
  dead->FInternet.reset();
  session = frame::ToHandle<quilt_session>(dead);
  // If the tile stayed, the next call would return 1 before reaching the dead session. Folder 3
  // remains, so the -1 cannot come from a missing folder.
  std::filesystem::remove(root_ / "3" / "tqr.jpg");
  EXPECT_EQ(Image(&session, 3, 1), -1);
  // The failed call neither replaces nor clears the variable; the caller has to close it.
  EXPECT_EQ(session, frame::ToHandle<quilt_session>(dead));
  _CloseHTTP(&session);
  EXPECT_EQ(Image(&session, 3, 1), 0);
  _CloseHTTP(&session);
}

TEST_F(SessionVariableTest, LaterProxyStringIsNotRead) {
  LoopbackServer first([](const Request&) {
    return Reply{200, JpegBody(), {}, Reply::Mode::kWhole};
  });
  LoopbackServer second([](const Request&) {
    return Reply{200, JpegBody(), {}, Reply::Mode::kWhole};
  });
  quilt_session* session = nullptr;
  // The colon after the port is required: without it the proxy string parser does not take the
  // port and leaves it at 0.
  EXPECT_EQ(Image(&session, 3, 1, (first.HostPort() + ":").c_str()), 0);
  std::filesystem::remove(root_ / "3" / "tqr.jpg");
  EXPECT_EQ(Image(&session, 3, 1, (second.HostPort() + ":").c_str()), 0);
  EXPECT_EQ(Map(&session, 3, 1, ""), 0);
  // All three downloads, the map one with an empty proxy string included, go through the proxy
  // given when the session was made.
  EXPECT_EQ(first.RequestCount(), 3u);
  EXPECT_EQ(second.RequestCount(), 0u);
  EXPECT_EQ(server_.RequestCount(), 0u);
  _CloseHTTP(&session);
}

TEST_F(SessionVariableTest, OneShotOpensAConnectionPerDownload) {
  Serve({200, JpegBody(), {}, Reply::Mode::kWhole});
  const std::string root = root_.string();
  for (int column = 0; column < 3; ++column) {
    // Each column is a new tile, so every call downloads. Each call has a session of its own,
    // giving three connections where a shared session in Lifecycle needed one.
    EXPECT_EQ(_GetBlockImageFromHTTP(column, 0, 3, root.c_str(), 1, 0, 1, "", column), 0);
  }
  EXPECT_EQ(server_.Connections(), 3);
}

// Threads with separate sessions fetch at the same time.
TEST_F(SessionVariableTest, SeparateSessionsOnSeveralThreads) {
  Serve({200, JpegBody(40'000), {}, Reply::Mode::kWhole});
  const std::string root = root_.string();
  std::filesystem::create_directory(root_ / "6");
  constexpr int kThreads = 4, kTiles = 8;
  int results[kThreads][kTiles];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The other captures are
    // references to locals that outlive the join, and each thread writes only its own row of
    // results.
    threads.emplace_back([&, t] {
      quilt_session* session = nullptr;
      for (int i = 0; i < kTiles; ++i) {
        results[t][i] = _GetBlockImageFromHTTPEX(&session, i, t, 6, root.c_str(), 1, 0, 1, "", i);
      }
      _CloseHTTP(&session);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kTiles; ++i) EXPECT_EQ(results[t][i], 0);
  // Column i and row t give 4 * 8 = 32 different names, so an exact count also shows that no
  // temporary file was left behind.
  EXPECT_EQ(testing::Entries(root_ / "6").size(), static_cast<std::size_t>(kThreads * kTiles));
}

}  // namespace
}  // namespace quilt::download
