// quilt fetch from URL templates: the numberings a template spells, tile
// lists and shards, Retry-After, and whole fetches against loopback servers
// that answer with every class of failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/web_numbering.h"
#include "fetcher/tile_fetcher.h"
#include "fetcher/tile_list.h"
#include "fetcher/url_template.h"
#include "platform/http.h"
#include "quilt/quilt_config.h"
#include "support/http_fixture.h"
#include "support/process.h"
#include "support/scratch.h"
#include "tool_fixture.h"

namespace quilt::test {
namespace {

using core::TileIndex;
using quilt::testing::JpegBody;
using quilt::testing::LoopbackServer;
using quilt::testing::PngBody;
using quilt::testing::Reply;
using quilt::testing::Request;

// Tile (9, 4) of zoom level 5 is "trtqr" (t, then r = upper right, t =
// lower left, q, r): web 4/9/4, TMS row 15 - 4 = 11, and quadkey digits
// x bit + 2 * y bit from the top: x = 1001, y = 0100 gives 1 2 0 1.
TEST(UrlTemplateTest, SpellsEveryNumbering) {
  const tool::UrlTemplate url("http://h/{z}/{x}/{y}/{-y}/{q}/{name}/{zoom}/{s}.png?x={x}",
                              {"a", "b", "c"});
  EXPECT_EQ(url.Expand(TileIndex{9, 4, 5}, 0), "http://h/4/9/4/11/1201/trtqr/5/a.png?x=9");
  EXPECT_EQ(url.Expand(TileIndex{9, 4, 5}, 4), "http://h/4/9/4/11/1201/trtqr/5/b.png?x=9");
  // The world: web zoom 0, an empty quadkey.
  EXPECT_EQ(url.Expand(TileIndex{0, 0, 1}, 2), "http://h/0/0/0/0//t/1/c.png?x=0");

  const struct {
    const char* text;
    std::vector<std::string> subdomains;
  } bad[] = {
      {"http://h/{zz}", {}},     // unknown
      {"http://h/{z", {}},       // unclosed
      {"http://{s}.h/{z}", {}},  // {s} without subdomains
      {"ftp://h/{z}", {}},       // the session speaks http:// and https:// only
      {"h/{z}/{x}/{y}", {}},     // no scheme
  };
  for (const auto& c : bad)
    EXPECT_THROW(tool::UrlTemplate(c.text, c.subdomains), std::invalid_argument) << c.text;
}

// Shards are disjoint, cover the list, and are the same on every run.
TEST(TileListTest, ShardsSplitTheListWithoutOverlap) {
  const auto whole = [] {
    return tool::TilePlan::OfRects(
        {{3, tool::TileRect{0, 0, 3, 3}}, {4, tool::TileRect{2, 1, 6, 3}}});
  };
  const tool::TilePlan all = whole();
  ASSERT_EQ(all.Size(), 16u + 15u);
  EXPECT_EQ(all.PerZoom(), (std::map<int32_t, uint64_t>{{3, 16}, {4, 15}}));
  std::set<std::string> seen;
  uint64_t covered = 0;
  for (uint64_t i = 1; i <= 4; ++i) {
    tool::TilePlan part = whole();
    part.Cut(tool::Shard{i, 4});
    EXPECT_GE(part.Size(), 7u);
    EXPECT_LE(part.Size(), 8u);
    for (uint64_t k = 0; k < part.Size(); ++k) {
      const TileIndex t = part.At(k);
      EXPECT_TRUE(seen.insert(tool::TileListLine(t, "")).second) << tool::TileListLine(t, "");
    }
    covered += part.Size();
  }
  EXPECT_EQ(covered, all.Size());
  // Rows from the north, each from the west; lines carry z, Quilt's level - 1.
  EXPECT_EQ(tool::TileListLine(all.At(5), ""), "2 1 1");
  EXPECT_EQ(tool::TileListLine(all.At(16), ""), "3 2 1");

  EXPECT_THROW(tool::ParseShard("0/4"), std::invalid_argument);
  EXPECT_THROW(tool::ParseShard("5/4"), std::invalid_argument);
  EXPECT_THROW(tool::ParseShard("1-4"), std::invalid_argument);
  EXPECT_THROW(tool::ParseShard("x/4"), std::invalid_argument);
}

// A bare N takes its part from a Kubernetes indexed job's 0-based
// JOB_COMPLETION_INDEX: index k is part k + 1. I/N ignores the variable.
TEST(TileListTest, ABareCountTakesThePartFromTheJobCompletionIndex) {
  const struct {
    const char* text;
    const char* completion_index;
    std::uint64_t index, count;  // 0: refused
  } cases[] = {
      {"4", "0", 1, 4},       {"4", "3", 4, 4}, {"1", "0", 1, 1},     {"2/4", "0", 2, 4},
      {"2/4", nullptr, 2, 4}, {"4", "4", 0, 0}, {"4", nullptr, 0, 0}, {"4", "-1", 0, 0},
      {"4", "x", 0, 0},       {"4", "", 0, 0},  {"0", "0", 0, 0},     {"x", "0", 0, 0},
  };
  for (const auto& c : cases) {
    const std::string label =
        std::string(c.text) + " with " + (c.completion_index ? c.completion_index : "(unset)");
    if (c.count == 0) {
      EXPECT_THROW(tool::ParseShard(c.text, c.completion_index), std::invalid_argument) << label;
      continue;
    }
    const tool::Shard shard = tool::ParseShard(c.text, c.completion_index);
    EXPECT_EQ(shard.index, c.index) << label;
    EXPECT_EQ(shard.count, c.count) << label;
  }
}

TEST(TileListTest, ReadsWhatItWritesAndNamesBadLines) {
  const std::string path = std::filesystem::temp_directory_path() / "quilt-tile-list-test.txt";
  {
    std::ofstream out(path);
    out << tool::TileListLine(TileIndex{9, 4, 5}, "not found (404) http://h/4/9/4") << "\n"
        << "\n# a comment\n"
        << "trtqr\n";
  }
  const auto tiles = tool::ReadTileList(path, 26);
  ASSERT_EQ(tiles.size(), 2u);
  // Zoom level 5's tile (9, 4) is z 4's.
  for (const auto& t : tiles) EXPECT_EQ(tool::TileListLine(t, ""), "4 9 4");
  const struct {
    const char* line;
    const char* says;
  } bad[] = {{"4 9", "expected Z X Y"},
             {"4 x 4", "not a number"},
             {"4 16 0", "off the map"},
             {"27 0 0", "z 27 is out of range 0..26"},
             {"tqx", "no tile name"}};
  for (const auto& c : bad) {
    std::ofstream(path) << c.line << "\n";
    try {
      tool::ReadTileList(path, 26);
      ADD_FAILURE() << c.line;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(path + ":1:"), std::string::npos) << e.what();
    }
  }
  std::filesystem::remove(path);
}

TEST(RetryAfterTest, DelaySecondsAndDates) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // 06 Nov 1994 08:49:37
  using std::chrono::milliseconds;
  EXPECT_EQ(tool::ParseRetryAfter("0", now), milliseconds(0));
  EXPECT_EQ(tool::ParseRetryAfter("120", now), milliseconds(120'000));
  EXPECT_EQ(tool::ParseRetryAfter("Sun, 06 Nov 1994 08:49:40 GMT", now), milliseconds(3000));
  EXPECT_EQ(tool::ParseRetryAfter("Sun, 06 Nov 1994 08:49:00 GMT", now), milliseconds(0));
  EXPECT_LT(tool::ParseRetryAfter("", now), milliseconds(0));
  EXPECT_LT(tool::ParseRetryAfter("soon", now), milliseconds(0));
  EXPECT_LT(tool::ParseRetryAfter("-3", now), milliseconds(0));
  EXPECT_LT(tool::ParseRetryAfter("Sun, 06 Nov 1994 08:49:40 UTC", now), milliseconds(0));
  EXPECT_LT(tool::ParseRetryAfter("Sun, 06 Foo 1994 08:49:40 GMT", now), milliseconds(0));
  // A leap day: 2024-03-01 00:00:00 is 1709251200 s, a day after 02-29.
  const auto leap = std::chrono::system_clock::from_time_t(1709164800 - 5);
  EXPECT_EQ(tool::ParseRetryAfter("Thu, 29 Feb 2024 00:00:00 GMT", leap), milliseconds(5000));
}

// The retry policy with time and chance put in by the test: each case's
// server answers its statuses in turn, and the delays asked for are
// recorded, not slept. Expected delays follow FetchPolicy: 250 ms doubling
// per retry up to max_backoff, less the jitter (here none, or all of the
// half it may take); Retry-After instead, up to max_retry_after.
TEST(RetryPolicyTest, ExactDelaysAndWhatIsRetried) {
  using std::chrono::milliseconds;
  using tool::Outcome;
  struct Case {
    const char* what;
    std::vector<Reply> replies;  // the last one repeats
    int retries;
    milliseconds max_backoff;
    bool full_jitter;  // take off the whole half the jitter may take
    Outcome outcome;
    int attempts;
    std::vector<int64_t> delays_ms;
  };
  const Reply ok{200, JpegBody(), {}};
  const Reply busy{429, "", {}};
  const Reply down{503, "", {}};
  const std::vector<Case> cases = {
      {"429 is retried, the backoff doubling",
       {busy, busy, busy, ok},
       3,
       milliseconds(30'000),
       false,
       Outcome::kDownloaded,
       4,
       {250, 500, 1000}},
      {"the jitter takes at most half",
       {busy, busy, busy, ok},
       3,
       milliseconds(30'000),
       true,
       Outcome::kDownloaded,
       4,
       {125, 250, 500}},
      {"the backoff stops doubling at its cap",
       {down},
       5,
       milliseconds(1000),
       false,
       Outcome::kServerError,
       6,
       {250, 500, 1000, 1000, 1000}},
      {"429 waits for Retry-After seconds",
       {Reply{429, "", {{"Retry-After", "2"}}}, ok},
       3,
       milliseconds(30'000),
       false,
       Outcome::kDownloaded,
       2,
       {2000}},
      // 600 s asked, at most 300 s waited.
      {"Retry-After is capped",
       {Reply{503, "", {{"Retry-After", "600"}}}},
       1,
       milliseconds(30'000),
       false,
       Outcome::kServerError,
       2,
       {300'000}},
      // The test's clock stands 5 s before the date.
      {"a Retry-After date",
       {Reply{503, "", {{"Retry-After", "Sun, 06 Nov 1994 08:49:42 GMT"}}}, ok},
       3,
       milliseconds(30'000),
       false,
       Outcome::kDownloaded,
       2,
       {5000}},
      {"410 is not found and not retried",
       {Reply{410, "", {}}},
       3,
       milliseconds(30'000),
       false,
       Outcome::kNotFound,
       1,
       {}},
      {"404 alike",
       {Reply{404, "", {}}},
       3,
       milliseconds(30'000),
       false,
       Outcome::kNotFound,
       1,
       {}},
      {"403 is not retried",
       {Reply{403, "", {}}},
       3,
       milliseconds(30'000),
       false,
       Outcome::kOther4xx,
       1,
       {}},
  };
  for (const Case& c : cases) {
    std::atomic<size_t> served{0};
    LoopbackServer server(
        [&](const Request&) { return c.replies[std::min(served++, c.replies.size() - 1)]; });
    const auto fetcher = tool::TileFetcher::Open(tool::DefaultUserAgent(), {});
    ASSERT_NE(fetcher, nullptr);
    std::vector<int64_t> delays, limits;
    fetcher->timing.sleep = [&](milliseconds delay, const std::atomic<bool>*) {
      delays.push_back(delay.count());
      return true;
    };
    fetcher->timing.now = [] { return std::chrono::system_clock::from_time_t(784111777); };
    fetcher->timing.jitter = [&](int64_t most) {
      limits.push_back(most);
      return c.full_jitter ? most : 0;
    };
    tool::FetchPolicy policy;
    policy.retries = c.retries;
    policy.max_backoff = c.max_backoff;
    const tool::TileFetcher::Result result = fetcher->Get(server.Address() + "/t.jpg", policy);
    EXPECT_EQ(result.outcome, c.outcome) << c.what;
    EXPECT_EQ(result.attempts, c.attempts) << c.what;
    EXPECT_EQ(server.RequestCount(), static_cast<size_t>(c.attempts)) << c.what;
    EXPECT_EQ(delays, c.delays_ms) << c.what;
    // The jitter is drawn only for a backoff, from half of it.
    for (size_t i = 0; i < limits.size(); ++i) {
      EXPECT_EQ(limits[i], (c.full_jitter ? 2 * delays[i] : delays[i]) / 2) << c.what;
    }
  }
}

size_t server_count(const LoopbackServer& server) { return server.RequestCount(); }

class FetchTest : public ToolTest {};

// Four tiles of zoom level 3 (web z 2), each answering in its own way.
TEST_F(FetchTest, CountsEveryClassOfFailureAndRetriesExactlyTheFailures) {
  std::atomic<int> busy_left{1};
  std::atomic<bool> healed{false};
  LoopbackServer server([&](const Request& r) -> Reply {
    if (healed) return {200, PngBody(), {}};
    if (r.path == "/2/0/0.png") return {200, PngBody(), {}};
    if (r.path == "/2/1/0.png") return {404, "", {}};
    if (r.path == "/2/0/1.png") return {403, "", {}};
    if (r.path == "/2/1/1.png") return {200, "<html>not a tile</html>", {}};
    // Busy once, then there: a retry after Retry-After gets it.
    if (r.path == "/2/2/0.png")
      return busy_left-- > 0 ? Reply{503, "", {{"Retry-After", "0"}}} : Reply{200, JpegBody(), {}};
    return {500, "", {}};  // 2/3/0 always fails
  });
  const std::string url = server.Address() + "/{z}/{x}/{y}.png";
  const std::string failed = dir_ + "/failed.txt";
  const Outcome first =
      Quilt({"fetch", "--store", Store(), "--url", url, "--kind", "map", "--tiles", "0,0,3,1", "-z",
             "2", "--jobs", "3", "--failed", failed, "--retries", "2", "-q"});
  EXPECT_EQ(first.exit_code, 1) << first.err;
  std::istringstream lines(first.out);
  std::string line;
  std::getline(lines, line);
  // 2/2/1 and 2/3/1 answer 500 as well.
  EXPECT_EQ(line, "8 tiles: 0 present, 2 downloaded, 6 failed");
  EXPECT_NE(first.out.find("  1 not found, e.g. " + server.Address() + "/2/1/0.png (404)\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("  1 other 4xx, e.g. " + server.Address() + "/2/0/1.png (403)\n"),
            std::string::npos);
  EXPECT_NE(first.out.find("  3 5xx, e.g. "), std::string::npos);
  EXPECT_NE(first.out.find("  1 bad signature, e.g. " + server.Address() + "/2/1/1.png"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(Store() + "/3/tqq.png"));
  // After the 503 the server sent a JPEG: stored by its bytes as satellite,
  // and counted as not of --kind map.
  EXPECT_TRUE(std::filesystem::exists(Store() + "/3/trq.jpg"));
  EXPECT_FALSE(std::filesystem::exists(Store() + "/3/trq.png"));
  EXPECT_NE(first.out.find("  1 not of --kind map, stored by their bytes, e.g. " +
                           server.Address() + "/2/2/0.png (JPEG)\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.err.find("warning: 1 tiles are not of --kind map"), std::string::npos)
      << first.err;
  EXPECT_FALSE(std::filesystem::exists(Store() + "/3/tqr.png"));
  // 500s are retried (1 + 2 attempts each), 404 and 403 are not.
  const auto asked = [&](const std::string& path) {
    const auto requests = server.Requests();
    return std::count_if(requests.begin(), requests.end(),
                         [&](const Request& r) { return r.path == path; });
  };
  EXPECT_EQ(asked("/2/3/0.png"), 3);
  EXPECT_EQ(asked("/2/1/0.png"), 1);
  EXPECT_EQ(asked("/2/0/1.png"), 1);
  EXPECT_EQ(asked("/2/1/1.png"), 1);

  // The list holds exactly the six failed tiles, in list order.
  std::ifstream in(failed);
  std::vector<std::string> listed;
  while (std::getline(in, line)) listed.push_back(line.substr(0, line.find("  #")));
  EXPECT_EQ(listed,
            (std::vector<std::string>{"2 1 0", "2 3 0", "2 0 1", "2 1 1", "2 2 1", "2 3 1"}));

  healed = true;
  server.Clear();
  const Outcome rerun = Quilt({"fetch", "--store", Store(), "--url", url, "--kind", "map",
                               "--tiles-from", failed, "--failed", failed, "-q"});
  EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
  EXPECT_EQ(rerun.out, "6 tiles: 0 present, 6 downloaded, 0 failed\n");
  EXPECT_EQ(server.RequestCount(), 6u);
  EXPECT_EQ(std::filesystem::file_size(failed), 0u);
}

TEST_F(FetchTest, UnreachableServerAndUserAgent) {
  std::string closed;
  {
    LoopbackServer gone;
    closed = gone.Address();
  }
  const Outcome refused = Quilt({"fetch", "--store", Store(), "--url", closed + "/{q}", "--tiles",
                                 "0,0,0,1", "-z", "1", "--retries", "1", "-q"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out,
            "2 tiles: 0 present, 0 downloaded, 2 failed\n  2 refused or unreachable, e.g. " +
                closed + "/0\n");

  LoopbackServer server([](const Request&) { return Reply{200, JpegBody(), {}}; });
  // {s} taken in turn; the default user agent names the tool.
  ASSERT_EQ(Quilt({"fetch", "--store", Store(), "--url", server.Address() + "/{s}/{name}",
                   "--subdomains", "a,b", "--tiles", "0,0,1,1", "-z", "1", "-q"})
                .exit_code,
            0);
  std::vector<std::string> paths;
  for (const auto& r : server.Requests()) {
    paths.push_back(r.path);
    EXPECT_EQ(r.user_agent, "quilt/1.0.0");
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/tq", "/b/tr", "/a/tt", "/b/ts"}));
  // Present tiles are not asked for again; --force asks, with another agent.
  server.Clear();
  const Outcome again = Quilt({"fetch", "--store", Store(), "--url", server.Address() + "/{name}",
                               "--tiles", "0,0,1,1", "-z", "1", "-q"});
  EXPECT_EQ(again.out, "4 tiles: 4 present, 0 downloaded, 0 failed\n");
  EXPECT_EQ(server.RequestCount(), 0u);
  ASSERT_EQ(Quilt({"fetch", "--store", Store(), "--url", server.Address() + "/{name}", "--tiles",
                   "0,0,0,0", "-z", "1", "-f", "--user-agent", "seeder/2", "-q"})
                .exit_code,
            0);
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].user_agent, "seeder/2");
}

// The probe after a failed export, one case per class: the library's
// request through a loopback proxy that answers as the case says. A stall
// fails after the stall timeout, made short here.
TEST(ProbeTest, NamesEveryClassOfFailure) {
  platform::http::testing::SetTimeouts(std::chrono::milliseconds(2000),
                                       std::chrono::milliseconds(300));
  using Mode = Reply::Mode;
  using platform::http::Outcome;
  struct Case {
    Reply reply;
    Outcome outcome;
    long status;
  };
  const Case cases[] = {
      {{404, "", {}}, Outcome::kNotFound, 404},
      {{410, "", {}}, Outcome::kNotFound, 410},
      {{403, "", {}}, Outcome::kOther4xx, 403},
      {{503, "", {}}, Outcome::kServerError, 503},
      {{200, "<html>", {}}, Outcome::kBadSignature, 200},
      {{200, JpegBody().substr(0, 20), {}}, Outcome::kNotWhole, 200},
      {{200, "", {}, Mode::kStallAtStart}, Outcome::kTimeout, 0},
      {{200, JpegBody(), {}, Mode::kCloseMidBody}, Outcome::kBroken, 200},
      // A whole tile this time: nothing says why the export failed.
      {{200, JpegBody(), {}}, Outcome::kFailed, 200},
  };
  const std::string url = "http://127.0.0.1:8470/kh?n=404&v=1&t=tq";
  for (const Case& c : cases) {
    LoopbackServer proxy([&](const Request&) { return c.reply; });
    const auto got = platform::http::ProbeLibraryFetch(
        url, "127.0.0.1:" + std::to_string(proxy.port()) + ":me:pw");
    EXPECT_EQ(got.outcome, c.outcome) << c.reply.status << " " << c.reply.body.size();
    EXPECT_EQ(got.status, c.status) << c.reply.status;
    ASSERT_EQ(proxy.RequestCount(), 1u);
    const Request r = proxy.Requests()[0];
    EXPECT_EQ(r.target, url);
    EXPECT_EQ(r.proxy_authorization, "Basic bWU6cHc=");
  }
  std::string closed;
  {
    LoopbackServer gone;
    closed = "127.0.0.1:" + std::to_string(gone.port()) + ":";
  }
  EXPECT_EQ(platform::http::ProbeLibraryFetch(url, closed).outcome, Outcome::kUnreachable);
  platform::http::testing::ResetTimeouts();
}

// The library's own servers (no --url), reached through --proxy: the export
// says only that a tile failed, and the one request asked again names why,
// in the summary and in the --failed lines, as a --url fetch does. The
// probe is the library's request once more: the same URL, agent and proxy
// credentials.
TEST_F(FetchTest, DefaultServerFailuresAreClassified) {
  LoopbackServer proxy([](const Request& r) {
    const std::string name = quilt::testing::QueryValue(r.path, "t");
    if (name == "tq") return Reply{404, "", {}};
    if (name == "tr") return Reply{503, "", {}};
    if (name == "tt") return Reply{200, "<html>no tile</html>", {}};
    return Reply{200, JpegBody(), {}};
  });
  const std::string failed = dir_ + "/failed.txt";
  const std::string satellite = std::string(QUILT_SATELLITE_SERVER_0) + "/kh?n=404&v=1&t=";
  const Outcome out =
      Quilt({"fetch", "--store", Store(), "--tiles", "0,0,1,1", "-z", "1", "--proxy",
             "127.0.0.1:" + std::to_string(proxy.port()) + ":me:pw", "--failed", failed, "-q"});
  EXPECT_EQ(out.exit_code, 1) << out.err;
  // Tiles in list order tq, tr, tt, ts on servers 0 to 3; the examples name
  // the first tile of each class, here each on its own server's address.
  const std::string address[] = {QUILT_SATELLITE_SERVER_0, QUILT_SATELLITE_SERVER_1,
                                 QUILT_SATELLITE_SERVER_2, QUILT_SATELLITE_SERVER_3};
  EXPECT_EQ(out.out, "4 tiles: 0 present, 1 downloaded, 3 failed\n  1 not found, e.g. " +
                         address[0] + "/kh?n=404&v=1&t=tq (404)\n  1 5xx, e.g. " + address[1] +
                         "/kh?n=404&v=1&t=tr (503)\n  1 bad signature, e.g. " + address[2] +
                         "/kh?n=404&v=1&t=tt\n")
      << out.out;
  std::ifstream in(failed);
  const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(lines, "1 0 0  # not found (404) " + address[0] + "/kh?n=404&v=1&t=tq\n" +
                       "1 1 0  # 5xx (503) " + address[1] + "/kh?n=404&v=1&t=tr\n" +
                       "1 0 1  # bad signature " + address[2] + "/kh?n=404&v=1&t=tt\n");
  // Each failed tile was asked twice (the export, then the probe), the same
  // way: absolute URL through the proxy, the library's agent, its credentials.
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 7u);
  for (const Request& r : requests) {
    EXPECT_EQ(r.user_agent, "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)");
    EXPECT_EQ(r.proxy_authorization, "Basic bWU6cHc=");  // "me:pw"
  }
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [&](const Request& r) { return r.target == satellite + "tq"; }),
            2);

  // Nothing listening: refused, map tiles too.
  std::string closed;
  {
    LoopbackServer gone;
    closed = "127.0.0.1:" + std::to_string(gone.port());
  }
  const Outcome refused = Quilt({"fetch", "--store", Store(), "--tiles", "0,0,0,0", "-z", "1",
                                 "--kind", "map", "--proxy", closed, "-q"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out,
            "1 tiles: 0 present, 0 downloaded, 1 failed\n  1 refused or unreachable, "
            "e.g. " +
                std::string(QUILT_MAP_SERVER_0) + "/mt?n=404&v=w2.52&x=0&y=0&zoom=16\n");
}

// A floor only (never a speed goal): 12 tiles at 40 a second take 11 gaps.
TEST_F(FetchTest, RateLimitSpacesRequestsAcrossJobs) {
  LoopbackServer server([](const Request&) { return Reply{200, JpegBody(), {}}; });
  const auto start = std::chrono::steady_clock::now();
  const Outcome out = Quilt({"fetch", "--store", Store(), "--url", server.Address() + "/{name}",
                             "--tiles", "0,0,3,2", "-z", "2", "--jobs", "4", "--rate", "40", "-q"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(out.out, "12 tiles: 0 present, 12 downloaded, 0 failed\n");
  EXPECT_GE(seconds, 11 / 40.0 - 0.01);
}

// Against the tool's own server: every tile of a region through the /kh
// route and the XYZ, TMS and quadkey routes, over parallel sessions, lands
// in the store as the library's fetch would put it.
TEST_F(FetchTest, TemplateFetchFromQuiltServe) {
  Background serve({QUILT_TOOL_PATH, "serve", "--synthetic", "--listen", "127.0.0.1:0"});
  const int port = PortOf(serve.ReadLine());
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/kh?v=1&t={name}";
  const std::vector<std::string> region = {"--bounds", "-15,35,30,60", "-z", "0-5"};
  auto args =
      std::vector<std::string>{"fetch", "--store", Store(), "--url", url, "--jobs", "8", "-q"};
  args.insert(args.end(), region.begin(), region.end());

  auto dry = args;
  dry.push_back("--dry-run");
  const Outcome plan = Quilt(dry);
  EXPECT_EQ(plan.exit_code, 0);
  // z holds n = 2^z tiles a side. Columns: floor((lon + 180) / 360 * n), so
  // -15 and 30 give 3-4 at n = 8, 7-9 at 16, 14-18 at 32. Rows: floor(y * n)
  // with Mercator y = 0.2902 at latitude 60 and 0.3961 at 35, so 1-1 at
  // n = 4, 2-3 at 8, 4-6 at 16, 9-12 at 32.
  EXPECT_EQ(plan.out,
            "z 0     1 tiles\nz 1     2 tiles\nz 2     2 tiles\nz 3     4 tiles\n"
            "z 4     9 tiles\nz 5     20 tiles\ntotal   38 tiles\n");
  EXPECT_FALSE(std::filesystem::exists(Store()));

  const Outcome fetched = Quilt(args);
  EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(fetched.out, "38 tiles: 0 present, 38 downloaded, 0 failed\n");
  const auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string tile = read(Store() + "/5/trtqr.jpg");
  EXPECT_EQ(tile.substr(0, 4), "\xFF\xD8\xFF\xE0");

  // The web routes, each spelled by its own placeholders, give the same tiles.
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (const std::string& route :
       {base + "/satellite/{z}/{x}/{y}.jpg", base + "/tms/satellite/{z}/{x}/{-y}.jpg",
        base + "/quadkey/satellite/{q}.jpg"}) {
    const std::string store = dir_ + "/web";
    std::filesystem::remove_all(store);
    auto web = std::vector<std::string>{"fetch", "--store", store, "--url", route, "-j", "4", "-q"};
    web.insert(web.end(), region.begin(), region.end());
    const Outcome o = Quilt(web);
    EXPECT_EQ(o.out, "38 tiles: 0 present, 38 downloaded, 0 failed\n") << route << o.err;
    EXPECT_EQ(read(store + "/5/trtqr.jpg"), tile) << route;
  }

  // Shards: the parts' counts add up to the whole.
  uint64_t total = 0;
  for (const char* shard : {"1/3", "2/3", "3/3"}) {
    auto part = dry;
    part.insert(part.end(), {"--shard", shard});
    const Outcome o = Quilt(part);
    const auto at = o.out.find("total   ");
    ASSERT_NE(at, std::string::npos) << o.out;
    total += std::stoull(o.out.substr(at + 8));
  }
  EXPECT_EQ(total, 38u);
  EXPECT_EQ(serve.Stop(), 0);
}

// quilt serve as a caching proxy in front of a loopback upstream: tiles it
// lacks are fetched once, stored and served; concurrent requests for one
// tile share one upstream fetch; an upstream failure answers 502 with its
// class.
TEST_F(FetchTest, CachingProxyFetchesEachMissingTileOnce) {
  LoopbackServer upstream([](const Request& r) -> Reply {
    if (r.path == "/gone/tq") return {404, "", {}};
    // Slow enough that the concurrent requests below overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return {200, JpegBody(), {}};
  });
  const std::string cache = dir_ + "/cache";
  Background proxy({QUILT_TOOL_PATH, "serve", "--store", cache, "--upstream",
                    upstream.Address() + "/{name}", "--listen", "127.0.0.1:0"});
  const int port = PortOf(proxy.ReadLine());
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/kh?v=1&t={name}";

  const Outcome first = Quilt({"fetch", "--store", Store(), "--url", url, "--tiles", "0,0,1,1",
                               "-z", "1", "-j", "4", "-q"});
  EXPECT_EQ(first.out, "4 tiles: 0 present, 4 downloaded, 0 failed\n") << first.err;
  EXPECT_EQ(server_count(upstream), 4u);
  EXPECT_TRUE(std::filesystem::exists(cache + "/2/tq.jpg"));
  // Again into another store: all from the proxy's store.
  const Outcome second = Quilt({"fetch", "--store", dir_ + "/other", "--url", url, "--tiles",
                                "0,0,1,1", "-z", "1", "-j", "4", "-q"});
  EXPECT_EQ(second.out, "4 tiles: 0 present, 4 downloaded, 0 failed\n");
  EXPECT_EQ(server_count(upstream), 4u);

  // Eight sessions at once ask for one missing tile: one upstream request.
  upstream.Clear();
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&] {
      const auto session = platform::http::Session::Open("test", "");
      if (session != nullptr &&
          session->Get("http://127.0.0.1:" + std::to_string(port) + "/kh?v=1&t=tqq", "", 1 << 16) ==
              platform::http::GetResult::kOk &&
          session->Status() == 200 && session->Body().size() == JpegBody().size())
        ++answered;
    });
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered, 8);
  EXPECT_EQ(server_count(upstream), 1u);

  // An upstream 404 is a 502 that says so.
  Background failing({QUILT_TOOL_PATH, "serve", "--store", dir_ + "/cache2", "--upstream",
                      upstream.Address() + "/gone/{name}", "--listen", "127.0.0.1:0"});
  const int failing_port = PortOf(failing.ReadLine());
  ASSERT_GT(failing_port, 0);
  auto session = platform::http::Session::Open("test", "");
  ASSERT_NE(session, nullptr);
  const std::string tile_url = "http://127.0.0.1:" + std::to_string(failing_port) + "/kh?v=1&t=tq";
  ASSERT_EQ(session->Get(tile_url, "", 1 << 16), platform::http::GetResult::kOk);
  EXPECT_EQ(session->Status(), 502);
  const auto body = session->Body();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.data()), body.size()),
            "upstream: not found (404)\n");
  session.reset();  // its kept-alive connection would hold up the server's stop
  EXPECT_EQ(proxy.Stop(), 0);
  EXPECT_EQ(failing.Stop(), 0);
}

// Bodies that start as pictures but are none are not stored, by the fetch
// or by the proxy: a JPEG cut short with a Content-Length that agrees, bytes
// of junk after FF D8 FF, a PNG missing its IEND. A whole one beside them is.
TEST_F(FetchTest, OnlyWholePicturesAreStored) {
  const std::string whole = JpegBody(2011);
  LoopbackServer server([&](const Request& r) -> Reply {
    if (r.path == "/1/0/0.jpg") return {200, whole.substr(0, 1500), {}};
    if (r.path == "/1/1/0.jpg") return {200, "\xFF\xD8\xFF" + std::string(300, 'x'), {}};
    if (r.path == "/1/0/1.jpg") {
      const std::string png = PngBody(100);
      return {200, png.substr(0, png.size() - 12), {}};
    }
    return {200, whole, {}};
  });
  const Outcome fetched =
      Quilt({"fetch", "--store", Store(), "--url", server.Address() + "/{z}/{x}/{y}.jpg", "--tiles",
             "0,0,1,1", "-z", "1", "--retries", "0", "-q"});
  EXPECT_EQ(fetched.exit_code, 1) << fetched.err;
  EXPECT_NE(fetched.out.find("4 tiles: 0 present, 1 downloaded, 3 failed\n"), std::string::npos)
      << fetched.out;
  EXPECT_NE(fetched.out.find("  3 not a whole tile, e.g. "), std::string::npos) << fetched.out;
  EXPECT_EQ(quilt::testing::Entries(Store() + "/2"), std::vector<std::string>{"ts.jpg"});

  Background proxy({QUILT_TOOL_PATH, "serve", "--store", dir_ + "/proxied", "--upstream",
                    server.Address() + "/{z}/{x}/{y}.jpg", "--upstream-retries", "0", "--listen",
                    "127.0.0.1:0"});
  const int port = PortOf(proxy.ReadLine());
  ASSERT_GT(port, 0);
  auto session = platform::http::Session::Open("test", "");
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(session->Get("http://127.0.0.1:" + std::to_string(port) + "/satellite/1/0/0.jpg", "",
                         1 << 16),
            platform::http::GetResult::kOk);
  EXPECT_EQ(session->Status(), 502);
  const auto body = session->Body();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.data()), body.size()),
            "upstream: not a whole tile\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/proxied/2/tq.jpg"));
  session.reset();
  EXPECT_EQ(proxy.Stop(), 0);
}

// A server with injected latency, 503s (Retry-After 0) and dropped
// connections: without retries the fetch sees both classes; with them
// every tile arrives.
TEST_F(FetchTest, InjectedFailuresAreRetriedUntilEveryTileArrives) {
  Background serve({QUILT_TOOL_PATH, "serve", "--synthetic", "--listen", "127.0.0.1:0", "--latency",
                    "5", "--jitter", "2", "--status", "503:0.3:0", "--fail-rate", "0.05"});
  const int port = PortOf(serve.ReadLine());
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/kh?v=1&t={name}";
  // 38 tiles: P(no 503 at all) = 0.7^38, below 10^-5.
  const std::vector<std::string> region = {"--bounds", "-15,35,30,60", "-z", "0-5", "-j", "8",
                                           "-q"};
  auto once = std::vector<std::string>{"fetch", "--store", Store(), "--url", url, "--retries", "0"};
  once.insert(once.end(), region.begin(), region.end());
  const Outcome plain = Quilt(once);
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_NE(plain.out.find(" 5xx, e.g. "), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("(503)"), std::string::npos) << plain.out;

  // P(a tile fails 13 times in a row) = 0.35^13 ~ 10^-6.
  auto retried =
      std::vector<std::string>{"fetch", "--store", Store(), "--url", url, "--retries", "12"};
  retried.insert(retried.end(), region.begin(), region.end());
  const Outcome all = Quilt(retried);
  EXPECT_EQ(all.exit_code, 0) << all.out;
  EXPECT_NE(all.out.find(", 0 failed\n"), std::string::npos) << all.out;
  EXPECT_EQ(serve.Stop(), 0);
}

// SIGTERM (as Ctrl-C) stops every job between tiles: the fetch exits 1 and
// the store holds only whole tiles, no temporary file.
TEST_F(FetchTest, InterruptStopsBetweenTilesLeavingWholeTilesOnly) {
  Background serve(
      {QUILT_TOOL_PATH, "serve", "--synthetic", "--listen", "127.0.0.1:0", "--latency", "50"});
  const int port = PortOf(serve.ReadLine());
  ASSERT_GT(port, 0);
  // 256 tiles over 4 jobs at 50 ms each take over 3 s; the stop comes long before.
  Background fetch({QUILT_TOOL_PATH, "fetch", "--store", Store(), "--url",
                    "http://127.0.0.1:" + std::to_string(port) + "/kh?v=1&t={name}", "--tiles",
                    "0,0,15,15", "-z", "4", "-j", "4", "-q"});
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto start = std::chrono::steady_clock::now();
  // Stopped by SIGTERM: 128 + 15, as a shell reports a command the signal ended.
  EXPECT_EQ(fetch.Stop(), 143);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  int tiles = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Store() + "/5")) {
    EXPECT_EQ(entry.path().extension(), ".jpg") << entry.path();
    std::ifstream in(entry.path(), std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    EXPECT_EQ(std::string(magic, 4), "\xFF\xD8\xFF\xE0") << entry.path();
    ++tiles;
  }
  EXPECT_GT(tiles, 0);
  EXPECT_LT(tiles, 256);
  EXPECT_EQ(serve.Stop(), 0);
}
}  // namespace
}  // namespace quilt::test
