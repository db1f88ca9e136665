// The quilt command line: exit codes, one-line errors naming the culprit,
// the geometry and bookmark subcommands.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/scratch.h"

namespace quilt::test {
namespace {

// GoogleTest builds a new fixture for each test, so every test starts with a scratch folder of its
// own.
class CliTest : public ::testing::Test {
 protected:
  // Each call is a separate process, so only files carry state from one call to the next. Run is
  // qualified because the GoogleTest base class has a member of that name, which would hide the
  // function.
  static Outcome Quilt(std::vector<std::string> args) {
    args.insert(args.begin(), QUILT_TOOL_PATH);
    return test::Run(args);
  }
  testing::ScratchDir scratch_{"quilt-cli-test"};
  // Must stay declared after scratch_: members are initialised in declaration order, and this one
  // copies its path.
  const std::string dir_ = scratch_.path();
};

// Counts newlines, not lines of text: an error message passes as one line only if it ends in a
// newline and has no other.
int Lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(CliTest, UsageErrorsExitWithTwoAndOneLine) {
  // Each entry is the argument list after the tool's path; the empty one runs the tool with no
  // arguments at all.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"nonsense"},
      {"fetch", "--bbox", "1,2,3,4"},                                    // no --store
      {"fetch", "--store", dir_, "--bbox", "1,2,3"},                     // three numbers
      {"fetch", "--store", dir_, "--bbox", "1,2,3,4", "--zoom", "8-1"},  // reversed range
      {"fetch", "--store", dir_, "--bbox", "1,2,3,4", "--tiles", "0,0,1,1"},
      {"fetch", "--store", dir_, "--bbox", "1,2,3,4", "--kind", "terrain"},
      {"geo", "point", "100", "0", "-z", "5"},  // latitude beyond 90
      {"geo", "tile", "0", "0", "-z", "28"},
      {"serve"},  // no source
      {"serve", "--synthetic", "--listen", "nohost:port"},
      {"render", "-z", "3", "--tiles", "0,0,1,1", "-o", dir_ + "/x.png"},  // no source
      {"bookmarks", dir_ + "/b.qbk"},                                      // no action
  };
  for (const auto& args : cases) {
    const Outcome outcome = Quilt(args);
    // The arguments are joined only to tell in a failure message which case it was.
    std::string joined;
    for (const auto& arg : args) joined += arg + " ";
    EXPECT_EQ(outcome.exit_code, 2) << joined << "\n" << outcome.err;
    EXPECT_EQ(Lines(outcome.err), 1) << joined << "\n" << outcome.err;
  }
}

TEST_F(CliTest, FailuresExitWithOneAndNameTheFile) {
  ASSERT_TRUE(testing::WriteFile(dir_ + "/text.qcf", "not a compact cache"));
  const std::string missing = dir_ + "/missing";
  // Each case pairs the arguments with the path that must appear in the error. The missing path is
  // never created, so it serves as an absent store, cache, bookmark file or parent folder.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"pack", missing, dir_ + "/c.qcf"}, missing},
      {{"pack", dir_, dir_ + "/text.qcf"}, dir_ + "/text.qcf"},
      {{"render", "--cache", missing + ".qcf", "-z", "1", "--tiles", "0,0,0,0", "-o",
        dir_ + "/x.png"},
       missing + ".qcf"},
      {{"render", "--cache", dir_ + "/text.qcf", "-z", "1", "--tiles", "0,0,0,0", "-o",
        dir_ + "/x.png"},
       dir_ + "/text.qcf"},
      {{"window", "--store", missing, "--lat", "10", "--lon", "10", "-z", "3", "-o",
        dir_ + "/w.png"},
       missing},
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
  // Checked once after the loop, so it covers every command that was given the file, pack as its
  // output included.
  EXPECT_EQ(testing::ReadFile(dir_ + "/text.qcf"), "not a compact cache");
}

TEST_F(CliTest, FetchOfMissingTilesFailsWithASummary) {
  // A server with an empty store answers 404, so every tile fails.
  std::filesystem::create_directories(dir_ + "/empty");
  // Port 0 lets the system pick a free port, so tests running side by side don't collide.
  Background server(
      {QUILT_TOOL_PATH, "serve", "--store", dir_ + "/empty", "--listen", "127.0.0.1:0"});
  // Reading the line also waits for the server to announce itself, so the fetch below doesn't
  // start too early.
  const int port = PortOf(server.ReadLine());
  ASSERT_GT(port, 0);
  // The corners are inclusive: columns 0 to 1 by rows 0 to 1 make the 4 tiles of the summary.
  const Outcome outcome = Quilt({"fetch", "--store", dir_ + "/store", "--tiles", "0,0,1,1", "-z",
                                 "2", "--proxy", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, "4 tiles: 0 present, 0 downloaded, 4 failed\n");

  // A rectangle ending at the largest column: its count and loop don't
  // overflow (the column wraps round the map in the tile's name).
  const Outcome edge =
      Quilt({"fetch", "--store", dir_ + "/store", "--tiles", "2147483646,0,2147483647,0", "-z",
             "27", "--proxy", "127.0.0.1:" + std::to_string(port)});
  // Columns 2^31 - 2 and 2^31 - 1 in the single row 0 make 2 tiles.
  EXPECT_EQ(edge.exit_code, 1);
  EXPECT_EQ(edge.out, "2 tiles: 0 present, 0 downloaded, 2 failed\n");
  // Stop gives -1 for a process killed by the signal, so 0 shows that the server handles SIGTERM
  // and exits normally.
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(CliTest, InfoShowsTheBannerAndTheServers) {
  const Outcome outcome = Quilt({"info"});
  EXPECT_EQ(outcome.exit_code, 0);
  // rfind from position 0 can match only at the start, so this tests that the output begins with
  // the banner.
  EXPECT_EQ(outcome.out.rfind("Quilt Atlas Library v.1.00\n", 0), 0u) << outcome.out;
  EXPECT_NE(outcome.out.find("/kh"), std::string::npos);
  EXPECT_NE(outcome.out.find("/mt"), std::string::npos);
}

TEST_F(CliTest, GeometryOfKnownPoints) {
  // Latitude 60, longitude 30 at zoom level 5: pixel (2389, 1189), tile
  // (9, 4) with offset (85, 165), tile name trtqr.
  const Outcome point = Quilt({"geo", "point", "60", "30", "-z", "5"});
  // At level 5 the map is 16 tiles or 4096 pixels wide, so x = (30 / 360 + 0.5) * 4096 = 2389.3.
  // The tile and offset follow by division by 256: 2389 = 9 * 256 + 85 and 1189 = 4 * 256 + 165.
  EXPECT_EQ(point.exit_code, 0);
  EXPECT_NE(point.out.find("pixel       2389 1189\n"), std::string::npos) << point.out;
  EXPECT_NE(point.out.find("tile        9 4\n"), std::string::npos);
  EXPECT_NE(point.out.find("offset      85 165\n"), std::string::npos);
  // After the leading t comes one letter per halving of the map, from the bits of column 9 (1001)
  // and row 4 (0100): r is right and top, t left and bottom, q left and top, then r again.
  EXPECT_NE(point.out.find("tile name   trtqr\n"), std::string::npos);
  // Ground resolution at the equator, zoom level 18: 119 cm per pixel.
  const Outcome equator = Quilt({"geo", "point", "0", "0", "-z", "18"});
  // The equator's 40075017 m over 256 * 2^17 pixels is 1.194 m per pixel.
  EXPECT_NE(equator.out.find("resolution  119 cm/pixel"), std::string::npos) << equator.out;
  // Column -1 wraps to column 3 at zoom level 3: trr.
  const Outcome tile = Quilt({"geo", "tile", "-1", "0", "-z", "3"});
  // Level 3 has 4 columns, so -1 + 4 = 3, binary 11; with row 0 that is the top right quarter
  // twice, hence r r after the t.
  EXPECT_EQ(tile.out, "trr\n");
  // Pixel (0, 0) is longitude -180 at every zoom level.
  const Outcome pixel = Quilt({"geo", "pixel", "0", "0", "-z", "4"});
  EXPECT_NE(pixel.out.find("longitude   -180.0000000"), std::string::npos) << pixel.out;
}

// Follows one file through separate runs of the tool, so each step depends on what the earlier
// ones saved; the order of the calls matters.
TEST_F(CliTest, BookmarksRoundTrip) {
  const std::string file = dir_ + "/marks.qbk";
  EXPECT_EQ(Quilt({"bookmarks", file, "add", "Home", "1", "2"}).out, "0\n");
  // add prints the index the new entry got. Inserting at 0 moves Home from 0 to 1, as the list
  // then shows.
  EXPECT_EQ(Quilt({"bookmarks", file, "add", "Work", "-3", "4", "--at", "0"}).out, "0\n");
  EXPECT_EQ(Quilt({"bookmarks", file, "list"}).out, "0\t-3\t4\tWork\n1\t1\t2\tHome\n");
  EXPECT_EQ(Quilt({"bookmarks", file, "get", "1"}).out, "1\t2\tHome\n");
  // With two entries, index 3 lies beyond even the place just after the last one, so the add is
  // refused and the list stays at two.
  const Outcome past = Quilt({"bookmarks", file, "add", "X", "0", "0", "--at", "3"});
  EXPECT_EQ(past.exit_code, 1);
  // Indexes count from 0, so 2 is the first one past the two entries.
  EXPECT_EQ(Quilt({"bookmarks", file, "get", "2"}).exit_code, 1);
  EXPECT_EQ(Quilt({"bookmarks", file, "delete", "0"}).exit_code, 0);
  // Deleting Work closes the gap: Home is back at index 0, and the refused X is nowhere in the
  // file.
  EXPECT_EQ(Quilt({"bookmarks", file, "list"}).out, "0\t1\t2\tHome\n");
  EXPECT_EQ(Quilt({"bookmarks", file, "delete", "5"}).exit_code, 1);
}

}  // namespace
}  // namespace quilt::test
