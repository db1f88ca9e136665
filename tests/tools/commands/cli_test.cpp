// The quilt command line: exit codes, one-line errors naming the culprit,
// the geometry and bookmark subcommands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quilt/quilt.h"
#include "quilt/quilt_config.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/scratch.h"

namespace quilt::test {
namespace {

class CliTest : public ::testing::Test {
 protected:
  static Outcome Quilt(std::vector<std::string> args) {
    args.insert(args.begin(), QUILT_TOOL_PATH);
    return test::Run(args);
  }
  testing::ScratchDir scratch_{"quilt-cli-test"};
  const std::string dir_ = scratch_.path();
};

int Lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(CliTest, UsageErrorsExitWithTwoAndOneLine) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"nonsense"},
      {"fetch", "--bbox", "1,2,3,4"},                                    // no --store
      {"fetch", "--store", dir_, "--bbox", "1,2,3"},                     // three numbers
      {"fetch", "--store", dir_, "--bbox", "1,2,3,4", "--zoom", "8-1"},  // reversed range
      {"fetch", "--store", dir_, "--bbox", "1,2,3,4", "--tiles", "0,0,1,1"},
      {"fetch", "--store", dir_, "--bbox", "1,2,3,4", "--kind", "terrain"},
      {"geo", "point", "100", "0", "-z", "5"},  // latitude beyond 90
      {"geo", "tile", "0", "0", "-z", "27"},
      {"serve"},  // no source
      {"serve", "--synthetic", "--listen", "nohost:port"},
      {"serve", "--synthetic", "--cors", "*", "--no-cors"},
      {"render", "-z", "2", "--tiles", "0,0,1,1", "-o", dir_ + "/x.png"},  // no source
      {"bookmarks", dir_ + "/b.qbk"},                                      // no action
  };
  for (const auto& args : cases) {
    const Outcome outcome = Quilt(args);
    std::string joined;
    for (const auto& arg : args) joined += arg + " ";
    EXPECT_EQ(outcome.exit_code, 2) << joined << "\n" << outcome.err;
    EXPECT_EQ(Lines(outcome.err), 1) << joined << "\n" << outcome.err;
  }
}

TEST_F(CliTest, FailuresExitWithOneAndNameTheFile) {
  ASSERT_TRUE(testing::WriteFile(dir_ + "/text.qcf", "not a compact cache"));
  const std::string missing = dir_ + "/missing";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"pack", missing, dir_ + "/c.qcf"}, missing},
      {{"pack", dir_, dir_ + "/text.qcf"}, dir_ + "/text.qcf"},
      {{"render", "--cache", missing + ".qcf", "-z", "0", "--tiles", "0,0,0,0", "-o",
        dir_ + "/x.png"},
       missing + ".qcf"},
      {{"render", "--cache", dir_ + "/text.qcf", "-z", "0", "--tiles", "0,0,0,0", "-o",
        dir_ + "/x.png"},
       dir_ + "/text.qcf"},
      {{"window", "--store", missing, "--lat", "10", "--lon", "10", "-z", "2", "-o",
        dir_ + "/w.png"},
       missing},
      // An output path that is a folder is refused, naming it.
      {{"render", "--store", dir_, "-z", "0", "--tiles", "0,0,0,0", "-o", dir_}, dir_},
      {{"export", dir_ + "/text.qcf", dir_}, dir_ + ": is a folder"},
      {{"fetch", "--store", dir_ + "/store", "--tiles", "0,0,0,0", "--failed", dir_}, dir_},
      {{"bookmarks", missing + ".qbk", "list"}, missing + ".qbk"},
      {{"serve", "--cache", dir_ + "/text.qcf"}, dir_ + "/text.qcf"},
      // Not a bookmark file: refused, and left as it was (checked below).
      {{"bookmarks", dir_ + "/text.qcf", "add", "A", "1", "2"}, dir_ + "/text.qcf"},
      {{"bookmarks", dir_ + "/text.qcf", "list"}, dir_ + "/text.qcf"},
      // A bookmark file that can't be written.
      {{"bookmarks", missing + "/b.qbk", "add", "A", "1", "2"}, missing + "/b.qbk"},
  };
  for (const auto& [args, culprit] : cases) {
    const Outcome outcome = Quilt(args);
    EXPECT_EQ(outcome.exit_code, 1) << args[0] << " " << culprit << "\n" << outcome.err;
    EXPECT_EQ(Lines(outcome.err), 1) << outcome.err;
    EXPECT_NE(outcome.err.find(culprit), std::string::npos) << outcome.err;
  }
  EXPECT_EQ(testing::ReadFile(dir_ + "/text.qcf"), "not a compact cache");
}

TEST_F(CliTest, FetchOfMissingTilesFailsWithASummary) {
  // A server with an empty store answers 404, so every tile fails.
  std::filesystem::create_directories(dir_ + "/empty");
  Background server(
      {QUILT_TOOL_PATH, "serve", "--store", dir_ + "/empty", "--listen", "127.0.0.1:0"});
  const int port = PortOf(server.ReadLine());
  ASSERT_GT(port, 0);
  const Outcome outcome = Quilt({"fetch", "--store", dir_ + "/store", "--tiles", "0,0,1,1", "-z",
                                 "1", "--proxy", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(outcome.exit_code, 1);
  // The first tile, tq, on server 0; the server's 404 named as a --url fetch names it.
  EXPECT_EQ(outcome.out, "4 tiles: 0 present, 0 downloaded, 4 failed\n  4 not found, e.g. " +
                             std::string(QUILT_SATELLITE_SERVER_0) + "/kh?n=404&v=1&t=tq (404)\n");

  // A rectangle ending at the last column of the deepest z, 26 (2^26 - 1).
  const Outcome edge =
      Quilt({"fetch", "--store", dir_ + "/store", "--tiles", "67108862,0,67108863,0", "-z", "26",
             "--proxy", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(edge.exit_code, 1);
  EXPECT_EQ(edge.out.rfind("2 tiles: 0 present, 0 downloaded, 2 failed\n  2 not found, e.g. ", 0),
            0u)
      << edge.out;
  // Columns off the map are refused before any request, naming the range.
  const Outcome off =
      Quilt({"fetch", "--store", dir_ + "/store", "--tiles", "2147483646,0,2147483647,0", "-z",
             "26", "--proxy", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(off.exit_code, 2);
  EXPECT_EQ(off.err, "quilt: --tiles: 2147483646 is out of range 0..67108863\n");
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(CliTest, ServeRefusesABusyPortAndADamagedCache) {
  Background first({QUILT_TOOL_PATH, "serve", "--synthetic", "--listen", "127.0.0.1:0"});
  const int port = PortOf(first.ReadLine());
  ASSERT_GT(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const Outcome second = Quilt({"serve", "--synthetic", "--listen", address});
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_EQ(Lines(second.err), 1) << second.err;
  EXPECT_NE(second.err.find(address), std::string::npos) << second.err;
  EXPECT_EQ(first.Stop(), 0);

  // A header claiming 2^31 - 1 index entries: refused with a reason, not
  // an allocation failure.
  std::string bytes("\x20\x71\x63\x66\0\0\0\0\x10\0\0\0\0\0\0\0\xFF\xFF\xFF\x7F", 20);
  testing::WriteFile(dir_ + "/huge.qcf", bytes);
  const Outcome damaged =
      Quilt({"serve", "--cache", dir_ + "/huge.qcf", "--listen", "127.0.0.1:0"});
  EXPECT_EQ(damaged.exit_code, 1);
  EXPECT_EQ(Lines(damaged.err), 1) << damaged.err;
  EXPECT_NE(damaged.err.find("huge.qcf: the compact cache has no complete index"),
            std::string::npos)
      << damaged.err;
}

TEST_F(CliTest, ServeTakesAPortAloneAndItsWebOptions) {
  // A port alone listens on the loopback address.
  Background server({QUILT_TOOL_PATH, "serve", "--synthetic", "--listen", "0", "--public-url",
                     "https://tiles.example/q/", "--cors", "https://a.example"});
  const std::string line = server.ReadLine();
  EXPECT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line;
  const int port = PortOf(line);
  ASSERT_GT(port, 0);
  testing::HttpClient client(port);
  const auto json = client.Get("/map.json", "Origin: https://a.example\r\n");
  EXPECT_EQ(json.status, 200);
  EXPECT_NE(json.body.find("\"tiles\":[\"https://tiles.example/q/map/{z}/{x}/{y}.png\"]"),
            std::string::npos)
      << json.body;
  EXPECT_EQ(json.Header("access-control-allow-origin"), "https://a.example");
  EXPECT_EQ(json.Header("vary"), "Origin");
  EXPECT_EQ(client.Get("/map.json", "Origin: https://b.example\r\n")
                .Header("access-control-allow-origin"),
            "");
  EXPECT_EQ(server.Stop(), 0);

  Background off({QUILT_TOOL_PATH, "serve", "--synthetic", "--listen", "127.0.0.1:0", "--no-cors"});
  testing::HttpClient plain(PortOf(off.ReadLine()));
  const auto tile = plain.Get("/map/0/0/0.png", "Origin: https://a.example\r\n");
  EXPECT_EQ(tile.status, 200);
  EXPECT_EQ(tile.Header("access-control-allow-origin"), "");
  EXPECT_EQ(off.Stop(), 0);
}

TEST_F(CliTest, ServeTellsTheLayoutOfAStore) {
  // An XYZ tree: z 1, x 1, y 0 is Quilt's tr, the north-east quarter.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "xyz tile";
  ASSERT_TRUE(testing::WriteFile(dir_ + "/xyz/1/1/0.jpg", jpeg));
  Background server({QUILT_TOOL_PATH, "serve", "--store", dir_ + "/xyz", "--listen", "0"});
  const int port = PortOf(server.ReadLine());
  ASSERT_GT(port, 0);
  testing::HttpClient client(port);
  EXPECT_EQ(client.Get("/satellite/1/1/0.jpg").body, jpeg);
  EXPECT_EQ(client.Get("/kh?n=404&v=1&t=tr").body, jpeg);
  EXPECT_EQ(client.Get("/satellite/1/0/0.jpg").status, 404);
  EXPECT_EQ(server.Stop(), 0);

  // Files but no tile, both layouts at once, numbered folders without a
  // file: refused, saying what was found.
  ASSERT_TRUE(testing::WriteFile(dir_ + "/junk/4/tqqr.tmp", "junk"));
  ASSERT_TRUE(testing::WriteFile(dir_ + "/both/2/tr.jpg", jpeg));
  ASSERT_TRUE(testing::WriteFile(dir_ + "/both/1/1/0.jpg", jpeg));
  std::filesystem::create_directories(dir_ + "/hollow/5");
  const std::pair<std::string, std::string> refused[] = {
      {"junk", "junk: 1 file, none a tile of a known layout: " + dir_ +
                   "/junk/4/tqqr.tmp (not a tile extension (.jpg or .png))"},
      {"both", "both: holds tiles of both Quilt's layout"},
      {"hollow", "hollow: its numbered folders hold no file"},
  };
  for (const auto& [store, message] : refused) {
    const Outcome outcome = Quilt({"serve", "--store", dir_ + "/" + store, "--listen", "0"});
    EXPECT_EQ(outcome.exit_code, 1) << store;
    EXPECT_EQ(Lines(outcome.err), 1) << outcome.err;
    EXPECT_NE(outcome.err.find(message), std::string::npos) << outcome.err;
  }
  // --layout names it: the both store read as Quilt's serves tr.jpg.
  Background named(
      {QUILT_TOOL_PATH, "serve", "--store", dir_ + "/both", "--layout", "quilt", "--listen", "0"});
  testing::HttpClient quilt(PortOf(named.ReadLine()));
  EXPECT_EQ(quilt.Get("/satellite/1/1/0.jpg").body, jpeg);
  EXPECT_EQ(quilt.Get("/map.json").status, 404);  // it holds no map tile
  EXPECT_EQ(named.Stop(), 0);
}

// info prints what the build says: the library's own banner (from the
// library itself here), the version and the eight server addresses with the
// paths the library appends.
TEST_F(CliTest, InfoShowsTheBannerAndTheServers) {
  char banner[32] = {};
  std::string expected = std::string(_quiltdllinfo(banner)) + "\nversion " + QUILT_VERSION + "\n";
  const char* satellite[] = {QUILT_SATELLITE_SERVER_0, QUILT_SATELLITE_SERVER_1,
                             QUILT_SATELLITE_SERVER_2, QUILT_SATELLITE_SERVER_3};
  const char* map[] = {QUILT_MAP_SERVER_0, QUILT_MAP_SERVER_1, QUILT_MAP_SERVER_2,
                       QUILT_MAP_SERVER_3};
  for (int i = 0; i < 4; ++i)
    expected += "satellite server " + std::to_string(i) + "  " + satellite[i] + "/kh\n";
  for (int i = 0; i < 4; ++i)
    expected += "map server " + std::to_string(i) + "        " + map[i] + "/mt\n";
  const Outcome outcome = Quilt({"info"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, expected);
  EXPECT_EQ(outcome.out.rfind("Quilt Atlas Library v.1.00\n", 0), 0u) << outcome.out;
}

// The web's formulas: x = (lon / 360 + 0.5) 2^z, y = (0.5 - ln(tan(45 + lat /
// 2)) / 2 pi) 2^z, in tiles of z or, 8 levels deeper, in pixels.
TEST_F(CliTest, GeometryOfKnownPoints) {
  // Latitude 60, longitude 30 at z 4: x = 0.5833 * 4096 = 2389.3 and y =
  // 0.2904 * 4096 = 1189.4 pixels, so tile (9, 4) with offset (85, 165),
  // tile name trtqr.
  const Outcome point = Quilt({"geo", "point", "60", "30", "-z", "4"});
  EXPECT_EQ(point.exit_code, 0);
  EXPECT_NE(point.out.find("pixel       2389 1189\n"), std::string::npos) << point.out;
  EXPECT_NE(point.out.find("tile        9 4\n"), std::string::npos);
  EXPECT_NE(point.out.find("offset      85 165\n"), std::string::npos);
  EXPECT_NE(point.out.find("xyz         4/9/4\n"), std::string::npos);
  EXPECT_NE(point.out.find("tile name   trtqr\n"), std::string::npos);
  // Ground resolution at the equator, z 17: 2 pi 6378137 m / (256 * 2^17)
  // pixels = 119.43 cm per pixel.
  const Outcome equator = Quilt({"geo", "point", "0", "0", "-z", "17"});
  EXPECT_NE(equator.out.find("resolution  119.43 cm/pixel"), std::string::npos) << equator.out;
  // Longitude 180 is the last of the four columns of z 2 (and its last pixel).
  const Outcome east = Quilt({"geo", "point", "0", "180", "-z", "2"});
  EXPECT_NE(east.out.find("tile        3 2\n"), std::string::npos) << east.out;
  EXPECT_NE(east.out.find("pixel       1023 512\n"), std::string::npos) << east.out;
  // Column 3 of z 2 is trr; column -1 lies off the map.
  EXPECT_EQ(Quilt({"geo", "tile", "3", "0", "-z", "2"}).out, "trr\n");
  const Outcome tile = Quilt({"geo", "tile", "-1", "0", "-z", "2"});
  EXPECT_EQ(tile.exit_code, 2);
  EXPECT_EQ(tile.err, "quilt: x: -1 is out of range 0..3\n");
  // Pixel (0, 0) is longitude -180 at every z.
  const Outcome pixel = Quilt({"geo", "pixel", "0", "0", "-z", "3"});
  EXPECT_NE(pixel.out.find("longitude   -180\n"), std::string::npos) << pixel.out;
}

// Tile (9, 4) of z 4 is trtqr: TMS row 15 - 4 = 11, quadkey 1201 (x = 1001,
// y = 0100, x bit + 2 * y bit from the top). Its edges: longitudes 9/16 * 360
// - 180 = 22.5 and 10/16 * 360 - 180 = 45, latitudes atan(sinh(pi - 2 pi *
// 5/16)) = 55.78 and atan(sinh(pi/2)) = 66.51.
TEST_F(CliTest, GeoConvertsBetweenNumberings) {
  const std::string every =
      "xyz         4/9/4\ntms         4/9/11\nquadkey     1201\n"
      "tile name   trtqr\n";
  EXPECT_EQ(Quilt({"geo", "name", "trtqr"}).out, every);
  EXPECT_EQ(Quilt({"geo", "xyz", "4", "9", "4"}).out, every);
  EXPECT_EQ(Quilt({"geo", "xyz", "4", "9", "11", "--tms"}).out, every);
  EXPECT_EQ(Quilt({"geo", "quadkey", "1201"}).out, every);
  EXPECT_EQ(Quilt({"geo", "quadkey", "9", "4", "-z", "4"}).out, "1201\n");
  EXPECT_EQ(Quilt({"geo", "tile", "9", "4", "-z", "4", "--json"}).out,
            "{\"z\": 4, \"x\": 9, \"y\": 4, \"tms_y\": 11, \"quadkey\": \"1201\", \"name\": "
            "\"trtqr\"}\n");
  EXPECT_EQ(Quilt({"geo", "bounds", "9", "4", "-z", "4", "--json"})
                .out.rfind("{\"west\": 22.5, \"south\": 55.776573018667", 0),
            0u);
  // The world's tile reaches the map's edges at atan(sinh(pi)) =
  // 85.0511287798066 degrees, the figure tileToBBOX([0, 0, 0]) gives.
  EXPECT_EQ(Quilt({"geo", "bounds", "0", "0", "-z", "0"}).out,
            "west        -180\nsouth       -85.0511287798066\neast        180\n"
            "north       85.0511287798066\n");
  // The tiles under a region; the same region as corners in --bbox.
  const std::string three_by_three =
      "z           4\nx           7-9\ny           4-6\n"
      "tiles       9\n";
  EXPECT_EQ(Quilt({"geo", "tiles", "--bounds", "-15,35,30,60", "-z", "4"}).out, three_by_three);
  EXPECT_EQ(Quilt({"geo", "tiles", "--bbox", "35,30,60,-15", "-z", "4"}).out, three_by_three);
  // West east of east crosses the antimeridian: 350/360 * 4 = 3.9 to the
  // last column, then column 0 to 10/360 * 4 = 0.1; rows 1 and 2.
  EXPECT_EQ(Quilt({"geo", "tiles", "--bounds", "170,-10,-170,10", "-z", "2", "--list"}).out,
            "z           2\nx           3-3, 0-0\ny           1-2\ntiles       4\n"
            "2 3 1\n2 0 1\n2 3 2\n2 0 2\n");
  // A tile's own bounds give that one tile.
  EXPECT_EQ(Quilt({"geo", "tiles", "--bounds", "22.5,55.77657301866769,45,66.51326044311186", "-z",
                   "4", "--json"})
                .out,
            "{\"z\": 4, \"x\": [[9, 9]], \"y\": [4, 4], \"count\": 1}\n");
  const Outcome features =
      Quilt({"geo", "tiles", "--bounds", "-180,0,0,85", "-z", "1", "--geojson"});
  EXPECT_EQ(features.out.rfind("{\"type\": \"FeatureCollection\", \"features\": [", 0), 0u);
  EXPECT_NE(features.out.find("\"id\": \"1/0/0\", \"bbox\": [-180, 0, 0, 85.0511287798066]"),
            std::string::npos)
      << features.out;
  // Parent, children (q r s t order) and neighbours (by x then y) as tile-list lines.
  EXPECT_EQ(Quilt({"geo", "parent", "9", "4", "-z", "4"}).out, "3 4 2\n");
  EXPECT_EQ(Quilt({"geo", "children", "1", "0", "-z", "1"}).out, "2 2 0\n2 3 0\n2 3 1\n2 2 1\n");
  EXPECT_EQ(Quilt({"geo", "neighbors", "0", "0", "-z", "1", "--json"}).out,
            "[[0, 1, 1], [1, 0, 1], [1, 1, 1]]\n");
  EXPECT_EQ(Quilt({"geo", "parent", "0", "0", "-z", "0"}).exit_code, 2);
}

TEST_F(CliTest, VersionAndHelpSpeakPlainly) {
  EXPECT_EQ(Quilt({"--version"}).out, "quilt 1.0.0\n");
  for (const char* command : {"fetch", "render", "export", "geo", "tile", "window", "serve"}) {
    const Outcome help = Quilt({command, "--help"});
    EXPECT_EQ(help.exit_code, 0) << command;
    for (const char* artefact : {" x 4", "(0x)", "(1x)", "TEXT x"})
      EXPECT_EQ(help.out.find(artefact), std::string::npos) << command << ": " << help.out;
  }
  const Outcome fetch = Quilt({"fetch", "--help"});
  EXPECT_NE(fetch.out.find("-z,--zoom Z|FIRST-LAST=0"), std::string::npos) << fetch.out;
  EXPECT_NE(fetch.out.find("z, from 0"), std::string::npos) << fetch.out;
}

// Ctrl-C stops a fetch between tiles with 128 + SIGINT, as a shell reports
// a command the signal ended. The rate (one request in 1000 s) holds the
// second tile until the signal; the shell waits for the store's folder, made
// just before the fetch starts listening for the signal.
TEST_F(CliTest, AnInterruptedFetchExitsWith130) {
  Background server({QUILT_TOOL_PATH, "serve", "--synthetic", "--listen", "127.0.0.1:0"});
  const int port = PortOf(server.ReadLine());
  ASSERT_GT(port, 0);
  const std::string store = dir_ + "/store";
  const Outcome outcome = test::Run(
      {"/bin/sh", "-c",
       "\"$0\" fetch -q --store \"$1\" --tiles 0,0,1,1 -z 1 --rate 0.001 --proxy \"$2\" & "
       "pid=$!; while [ ! -d \"$1/2\" ]; do sleep 0.05; done; sleep 0.5; kill -INT $pid; "
       "wait $pid",
       QUILT_TOOL_PATH, store, "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(outcome.exit_code, 130) << outcome.err;
  EXPECT_NE(outcome.err.find("fetch interrupted after"), std::string::npos) << outcome.err;
  EXPECT_EQ(server.Stop(), 0);
}

// Every command says "not a number" for text and names the same range for
// a number outside it.
TEST_F(CliTest, ArgumentsOutOfRangeNameTheArgumentAndTheRange) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"geo", "point", "abc", "0", "-z", "5"}, "latitude: \"abc\" is not a number"},
      // A zoom level given as Quilt's (z + 1) past the deepest z names the numbering.
      {{"geo", "point", "10", "0", "-z", "27"},
       "--zoom: 27 is out of range 0..26 (z counts from 0, as on the web)"},
      {{"geo", "tile", "0", "0", "-z", "x"}, "--zoom: \"x\" is not a number"},
      {{"geo", "tile", "0", "0", "-z", "99999999999999999999"},
       "--zoom: 99999999999999999999 is out of range 0..26"},
      {{"geo", "tile", "0", "4", "-z", "2"}, "y: 4 is out of range 0..3"},
      {{"geo", "bounds", "0", "0", "-z", "27"}, "--zoom: 27 is out of range 0..26"},
      {{"geo", "quadkey", "0124"}, "quadkey: \"0124\""},
      {{"geo", "xyz", "2", "4", "0"}, "x: 4 is out of range 0..3"},
      {{"geo", "tiles", "--bounds", "-15,60,30,35", "-z", "5"},
       "--bounds: south 60 lies north of north 35"},
      {{"geo", "tiles", "--bounds", "-15,35,190,60", "-z", "5"},
       "--bounds: 190 is out of range -180..180"},
      {{"fetch", "--store", dir_, "--bounds", "-15,35,30,60", "-z", "0-27"},
       "--zoom: 27 is out of range 0..26"},
      {{"fetch", "--store", dir_, "--bounds", "-15,35,30,6o"}, "--bounds: \"6o\" is not a number"},
      {{"fetch", "--store", dir_, "--bbox", "1,2,3,4", "--jobs", "0"},
       "--jobs: 0 is out of range 1..1024"},
      {{"fetch", "--store", dir_, "--bbox", "1,2,3,4", "--rate", "fast"},
       "--rate: \"fast\" is not a number"},
      {{"fetch", "--store", dir_, "--bbox", "1,2,3,4", "--shard", "4/3"},
       "--shard: I 4 is out of range 1..3"},
      {{"fetch", "--store", dir_, "--bbox", "1,2,3,4", "--url", "http://h/{w}"},
       "--url: unknown placeholder {w}"},
      {{"fetch", "--store", dir_, "--tiles", "0,0,8,0", "-z", "3"},
       "--tiles: 8 is out of range 0..7"},
      {{"window", "--store", dir_, "--lat", "10", "--lon", "1O", "-z", "3", "-o", dir_ + "/w.png"},
       "--lon: \"1O\" is not a number"},
      // The library composes windows to its zoom level 23, z 22.
      {{"window", "--store", dir_, "--lat", "10", "--lon", "10", "-z", "23", "-o", dir_ + "/w.png"},
       "--zoom: 23 is out of range 0..22 (z counts from 0, as on the web)"},
      {{"serve", "--synthetic", "--port", "70000"}, "--port: 70000 is out of range 0..65535"},
      // Two ports for one address: neither is taken over the other.
      {{"serve", "--synthetic", "--listen", "127.0.0.1:8000", "--port", "9000"},
       "--listen 127.0.0.1:8000 and --port 9000"},
      {{"serve", "--synthetic", "--listen", "8000", "--port", "9000"},
       "--listen 8000 and --port 9000"},
      {{"serve", "--synthetic", "--cors", "a.example"}, "--cors: \"a.example\""},
      {{"serve", "--synthetic", "--cors", "https://a.example/path"},
       "--cors: \"https://a.example/path\""},
      {{"serve", "--synthetic", "--public-url", "https://a.example/?q"},
       "--public-url: \"https://a.example/?q\""},
      {{"serve", "--synthetic", "--status", "503:2"},
       "--status: \"503:2\": the share is out of range 0..1"},
      {{"serve", "--store", dir_, "--latency", "soon"}, "--latency: \"soon\" is not a number"},
      {{"serve", "--synthetic", "--slow-threads", "0"},
       "--slow-threads: 0 is out of range 1..4096"},
      {{"serve", "--synthetic", "--slow-queue", "-1"},
       "--slow-queue: -1 is out of range 0..1000000"},
      {{"serve", "--synthetic", "--slow-deadline", "0"},
       "--slow-deadline: 0 is out of range 1..3600000"},
      {{"render", "--store", dir_, "-z", "2", "--tiles", "0,0,4,0", "-o", dir_ + "/x.png"},
       "--tiles: 4 is out of range 0..3"},
      {{"render", "--store", dir_, "-z", "27", "--bounds", "-15,35,30,60", "-o", dir_ + "/x.png"},
       "--zoom: 27 is out of range 0..26"},
      {{"render", "--store", dir_, "-z", "3", "--bounds", "170,-10,-170,10", "-o", dir_ + "/x.png"},
       "crosses the antimeridian"},
      {{"render", "--store", dir_, "-z", "0", "--tiles", "0,0,0,0", "-o", dir_ + "/x.png",
        "--png-level", "10"},
       "--png-level: 10 is out of range 0..9"},
      {{"window", "--store", dir_, "--lat", "10", "--lon", "10", "-z", "3", "-o", dir_ + "/w.png",
        "--png-level", "-1"},
       "--png-level: -1 is out of range 0..9"},
  };
  for (const auto& [args, message] : cases) {
    const Outcome outcome = Quilt(args);
    EXPECT_EQ(outcome.exit_code, 2) << message << "\n" << outcome.err;
    EXPECT_EQ(Lines(outcome.err), 1) << outcome.err;
    EXPECT_NE(outcome.err.find(message), std::string::npos) << outcome.err;
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(CliTest, BookmarksRoundTrip) {
  const std::string file = dir_ + "/marks.qbk";
  EXPECT_EQ(Quilt({"bookmarks", file, "add", "Home", "1", "2"}).out, "0\n");
  EXPECT_EQ(Quilt({"bookmarks", file, "add", "Work", "-3", "4", "--at", "0"}).out, "0\n");
  EXPECT_EQ(Quilt({"bookmarks", file, "list"}).out, "0\t-3\t4\tWork\n1\t1\t2\tHome\n");
  EXPECT_EQ(Quilt({"bookmarks", file, "get", "1"}).out, "1\t2\tHome\n");
  const Outcome past = Quilt({"bookmarks", file, "add", "X", "0", "0", "--at", "3"});
  EXPECT_EQ(past.exit_code, 1);
  EXPECT_EQ(Quilt({"bookmarks", file, "get", "2"}).exit_code, 1);
  EXPECT_EQ(Quilt({"bookmarks", file, "delete", "0"}).exit_code, 0);
  EXPECT_EQ(Quilt({"bookmarks", file, "list"}).out, "0\t1\t2\tHome\n");
  EXPECT_EQ(Quilt({"bookmarks", file, "delete", "5"}).exit_code, 1);
}

// The library reads a file another opener holds as an empty list; the tool
// must say so instead of printing nothing, and leave the file as it was.
TEST_F(CliTest, BookmarksHeldElsewhereAreRefused) {
  const std::string file = dir_ + "/held.qbk";
  ASSERT_EQ(Quilt({"bookmarks", file, "add", "Home", "1", "2"}).exit_code, 0);
  const std::string before = ReadAll(file);
  const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const std::vector<std::vector<std::string>> cases = {
      {"list"}, {"get", "0"}, {"add", "Work", "3", "4"}, {"delete", "0"}};
  for (const auto& action : cases) {
    std::vector<std::string> args = {"bookmarks", file};
    args.insert(args.end(), action.begin(), action.end());
    const Outcome outcome = Quilt(args);
    EXPECT_EQ(outcome.exit_code, 1) << action[0];
    EXPECT_EQ(outcome.out, "") << action[0];
    EXPECT_EQ(outcome.err, "quilt: " + file + ": held by another process\n") << action[0];
  }
  ::close(holder);
  EXPECT_EQ(ReadAll(file), before);
  // A read-only file can't be opened by the library at all.
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  const Outcome read_only = Quilt({"bookmarks", file, "list"});
  EXPECT_EQ(read_only.exit_code, 1);
  EXPECT_EQ(read_only.err, "quilt: " + file + ": the bookmark file is read-only\n");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(Quilt({"bookmarks", file, "list"}).out, "0\t1\t2\tHome\n");
}

// quilt pack says why a build failed, and quilt cache recover rolls back an
// extension that stopped part-way.
TEST_F(CliTest, PackNamesWhyItFailedAndRecoverRollsBack) {
  const std::string store = dir_ + "/store";
  const std::string cache = dir_ + "/tiles.qcf";
  const std::string journal = cache + "-journal";
  std::filesystem::create_directories(store + "/2");
  for (const char* name : {"tq", "tr", "ts"}) {
    std::ofstream(store + "/2/" + name + ".jpg") << std::string(600, name[1]);
  }
  ASSERT_EQ(Quilt({"pack", "-q", store, cache}).exit_code, 0);
  // 16 + 3 * 600 bytes of tiles, then the index of 4 + 3 * 20.
  const std::string old = ReadAll(cache);
  ASSERT_EQ(old.size(), 1880u);
  std::filesystem::create_directories(store + "/3");
  std::ofstream(store + "/3/tqq.jpg") << std::string(600, 'n');

  const auto expect_failure = [&](const Outcome& outcome, const std::string& why) {
    EXPECT_EQ(outcome.exit_code, 1) << outcome.err;
    EXPECT_EQ(outcome.err, "quilt: " + cache + ": " + why + "\n");
  };
  {
    // Held by another opener.
    const int holder = ::open(cache.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    expect_failure(Quilt({"pack", "-q", store, cache}), "held by another process");
    ::close(holder);
  }
  // Files of 1 KiB at most: the journal (64 + 64 bytes) and the marked
  // header go in, the new tile at 1816 does not, and neither does the
  // rollback's rewrite of the old index at 1816..1880. The journal stays.
  expect_failure(test::Run({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"",
                            QUILT_TOOL_PATH, "pack", "-q", store, cache}),
                 "an extension stopped part-way: run quilt cache recover " + cache);
  EXPECT_TRUE(std::filesystem::exists(journal));
  {
    // The interrupted cache is offered recovery by every reader that refuses it.
    for (const std::vector<std::string>& reader :
         {std::vector<std::string>{"cache", "info", cache}, {"cache", "verify", cache}}) {
      const Outcome refused = Quilt(reader);
      EXPECT_EQ(refused.exit_code, 1) << reader[1];
      EXPECT_NE(refused.err.find("an extension stopped part-way: run quilt cache recover " + cache),
                std::string::npos)
          << refused.err;
    }
    // A journal that doesn't belong to the file is named with why, not
    // applied, and the options are given.
    const std::string good = ReadAll(journal);
    const std::string options = "; both are left as they are. Put this cache's own journal at " +
                                journal + " and run quilt cache recover " + cache +
                                " again, or quilt cache recover --discard " + cache +
                                " removes the cache and its journal (then pack the store again)\n";
    const std::string old_format = good.substr(0, 4) + std::string(4, '\0') + good.substr(8);
    const struct {
      std::string journal, why;
    } cases[] = {
        {good.substr(0, good.size() - 1), "it is torn: its sizes or checksums do not hold"},
        {old_format, "it is of an older format, which names no state of the cache"},
    };
    const std::string stopped = ReadAll(cache);
    for (const auto& c : cases) {
      std::ofstream(journal, std::ios::binary) << c.journal;
      const Outcome refused = Quilt({"cache", "recover", cache});
      EXPECT_EQ(refused.exit_code, 1);
      EXPECT_EQ(refused.err, "quilt: " + cache + ": the journal " + journal +
                                 " was not applied: " + c.why + options);
      EXPECT_EQ(ReadAll(cache), stopped);
      EXPECT_EQ(ReadAll(journal), c.journal);
    }
    std::ofstream(journal, std::ios::binary) << good;
  }
  const Outcome recovered = Quilt({"cache", "recover", cache});
  EXPECT_EQ(recovered.exit_code, 0) << recovered.err;
  EXPECT_EQ(recovered.out,
            cache + ": rolled back an extension that stopped part-way; 3 tiles, as before it\n");
  EXPECT_EQ(ReadAll(cache), old);
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_EQ(Quilt({"cache", "recover", cache}).out,
            cache + ": a complete compact cache of 3 tiles; nothing to recover\n");
  {
    // A journal beside a complete cache is stale only while no one holds the
    // cache: an extension writes its journal before it clears the header.
    std::ofstream(journal) << "the journal of a running extension";
    const int holder = ::open(cache.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    expect_failure(Quilt({"cache", "recover", cache}), "held by another process");
    EXPECT_TRUE(std::filesystem::exists(journal));
    ::close(holder);
    EXPECT_EQ(Quilt({"cache", "recover", cache}).out,
              cache +
                  ": a complete compact cache of 3 tiles; nothing to recover (removed a "
                  "stale journal)\n");
    EXPECT_FALSE(std::filesystem::exists(journal));
  }
  const Outcome extended = Quilt({"pack", "-q", store, cache});
  EXPECT_EQ(extended.exit_code, 0) << extended.err;
  EXPECT_EQ(extended.out, cache + ": 4 tiles (1 added), 2500 bytes\n");

  // A new build that stopped: the header says 0 and there is no journal.
  const std::string stopped = dir_ + "/stopped.qcf";
  std::ofstream(stopped, std::ios::binary)
      << std::string("\x20\x71\x63\x66", 4) << std::string(16, '\0');
  const std::string no_journal =
      "a build stopped part-way and left no journal: delete it and pack again";
  const Outcome pack = Quilt({"pack", "-q", store, stopped});
  EXPECT_EQ(pack.exit_code, 1);
  EXPECT_EQ(pack.err, "quilt: " + stopped + ": " + no_journal + "\n");
  const Outcome recover = Quilt({"cache", "recover", stopped});
  EXPECT_EQ(recover.exit_code, 1);
  EXPECT_NE(recover.err.find("left no journal"), std::string::npos) << recover.err;

  std::ofstream(dir_ + "/text.qcf") << "not a compact cache";
  const Outcome foreign = Quilt({"pack", "-q", store, dir_ + "/text.qcf"});
  EXPECT_EQ(foreign.err, "quilt: " + dir_ + "/text.qcf: not a compact cache\n");
  EXPECT_EQ(Quilt({"cache", "recover", dir_ + "/text.qcf"}).exit_code, 1);
}

// A merge that fails part-way leaves an output it was to replace as it was.
TEST_F(CliTest, AFailedMergeKeepsTheOutputItWasToReplace) {
  const std::string store = dir_ + "/store";
  std::filesystem::create_directories(store + "/2");
  std::ofstream(store + "/2/tq.jpg") << std::string(600, 'q');
  const std::string small = dir_ + "/small.qcf";
  ASSERT_EQ(Quilt({"pack", "-q", store, small}).exit_code, 0);
  std::ofstream(store + "/2/tr.jpg") << std::string(3000, 'r');
  const std::string large = dir_ + "/large.qcf";
  ASSERT_EQ(Quilt({"pack", "-q", store, large}).exit_code, 0);
  const std::string out = dir_ + "/out.qcf";
  ASSERT_EQ(Quilt({"cache", "merge", out, small}).exit_code, 0);
  const std::string old = ReadAll(out);
  // Files of 1 KiB at most: the 600-byte cache fits, the 3600-byte merge doesn't.
  const Outcome failed =
      test::Run({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"", QUILT_TOOL_PATH,
                 "cache", "merge", "--force", out, small, large});
  EXPECT_EQ(failed.exit_code, 1) << failed.err;
  EXPECT_EQ(ReadAll(out), old);
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
  }
  ASSERT_EQ(Quilt({"cache", "merge", "--force", out, small, large}).exit_code, 0);
  EXPECT_EQ(ReadAll(out), ReadAll(large));
}

// A pipe where a bookmark file or a cache is expected is refused at once,
// never waited on (timeout ends a command that would hang).
TEST_F(CliTest, APipeIsRefusedWithoutWaiting) {
  const std::string pipe = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"bookmarks", pipe, "list"},       {"bookmarks", pipe, "add", "A", "1", "2"},
      {"pack", "-q", dir_, pipe},        {"cache", "recover", pipe},
      {"import", pipe, dir_ + "/store"},
  };
  for (std::vector<std::string> args : commands) {
    args.insert(args.begin(), {"/usr/bin/timeout", "10", QUILT_TOOL_PATH});
    const Outcome outcome = test::Run(args);
    EXPECT_EQ(outcome.exit_code, 1) << args[3] << "\n" << outcome.err;
    EXPECT_NE(outcome.err.find(pipe), std::string::npos) << outcome.err;
  }
}

}  // namespace
}  // namespace quilt::test
