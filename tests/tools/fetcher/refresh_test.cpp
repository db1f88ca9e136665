// Keeping a store fresh: fetch --refresh-* against a loopback upstream that
// answers 304, a new tile, 5xx and stalls, with the clock the test sets
// (--now); a refresh stopped by Ctrl-C and run again; the proxy's answers
// while it revalidates and while its upstream fails; store info and prune.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http_date.h"
#include "fetcher/tile_fetcher.h"
#include "platform/http.h"
#include "support/http_client.h"
#include "support/http_fixture.h"
#include "support/process.h"
#include "tool_fixture.h"

namespace quilt::test {
namespace {

using quilt::testing::HttpClient;
using quilt::testing::JpegBody;
using quilt::testing::LoopbackServer;
using quilt::testing::Reply;
using quilt::testing::Request;

// 2027-01-01 00:00:00 UTC, and 31 days on: past a 30-day refresh.
constexpr int64_t kFirst = 1798761600;
constexpr int64_t kLater = kFirst + 31 * 86400;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int64_t MtimeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

void SetMtime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The record as the file system holds it, read past the code under test.
std::string AttributeOf(const std::string& path) {
  char value[4096];
  const ssize_t n = ::getxattr(path.c_str(), "user.quilt.validators", value, sizeof value);
  return n < 0 ? std::string() : std::string(value, static_cast<size_t>(n));
}

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "@SECONDS", the --now of a moment; appended, as GCC 12 misreads "@" + a
// string as overlapping copies.
std::string NowAt(int64_t seconds) {
  std::string at = "@";
  at += std::to_string(seconds);
  return at;
}

class RefreshTest : public ToolTest {};

// The four tiles of z 1 (Quilt level 2: q r s t are x,y 0,0 1,0 1,1 0,1),
// each with its own validators and its own answer to the refresh.
TEST_F(RefreshTest, RefreshAsksWithValidatorsAndKeepsWhatFails) {
  const std::string old_body = JpegBody(300), new_body = JpegBody(400);
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  std::atomic<bool> refreshing{false};
  LoopbackServer server([&](const Request& r) -> Reply {
    if (!refreshing) {
      if (r.path == "/1/0/0.jpg") return {200, old_body, {{"ETag", "\"a1\""}}};
      if (r.path == "/1/1/0.jpg") return {200, old_body, {{"ETag", "\"b1\""}}};
      if (r.path == "/1/1/1.jpg") return {200, old_body, {{"Last-Modified", date}}};
      return {200, old_body, {}};
    }
    if (r.path == "/1/0/0.jpg") return {304, "", {}};
    if (r.path == "/1/1/0.jpg") return {200, new_body, {{"ETag", "\"b2\""}}};
    return {503, "", {}};
  });
  const std::string url = server.Address() + "/{z}/{x}/{y}.jpg";
  const std::vector<std::string> tiles = {"--tiles", "0,0,1,1", "-z", "1", "--retries", "0", "-q"};
  auto fetch = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"fetch", "--store", Store(), "--url", url};
    args.insert(args.end(), tiles.begin(), tiles.end());
    args.insert(args.end(), more.begin(), more.end());
    return Quilt(args);
  };
  const Outcome first = fetch({"--now", NowAt(kFirst)});
  ASSERT_EQ(first.out, "4 tiles: 0 present, 4 downloaded, 0 failed\n") << first.err;
  const std::string q = Store() + "/2/tq.jpg", r = Store() + "/2/tr.jpg", s = Store() + "/2/ts.jpg",
                    t = Store() + "/2/tt.jpg";
  for (const std::string& path : {q, r, s, t}) EXPECT_EQ(MtimeOf(path), kFirst) << path;
  EXPECT_EQ(AttributeOf(q), "ETag: \"a1\"\n");
  EXPECT_EQ(AttributeOf(s), "Last-Modified: " + date + "\n");
  EXPECT_EQ(AttributeOf(t), "");  // the server sent nothing to keep

  // A day later nothing is 30 days old: nothing is asked.
  server.Clear();
  const Outcome early = fetch({"--refresh-older-than", "30d", "--now", NowAt(kFirst + 86400)});
  EXPECT_EQ(early.out, "4 tiles: 4 fresh, 0 not modified, 0 downloaded, 0 failed\n") << early.err;
  EXPECT_EQ(server.RequestCount(), 0u);

  refreshing = true;
  const Outcome refresh = fetch({"--refresh-older-than", "30d", "--now", NowAt(kLater)});
  EXPECT_EQ(refresh.exit_code, 1);
  EXPECT_NE(refresh.out.find("4 tiles: 0 fresh, 1 not modified, 1 downloaded, 2 failed\n"
                             "  2 stale tiles kept after a failure\n"),
            std::string::npos)
      << refresh.out;
  std::map<std::string, Request> asked;
  for (const Request& request : server.Requests()) asked[request.path] = request;
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked["/1/0/0.jpg"].if_none_match, "\"a1\"");
  EXPECT_EQ(asked["/1/1/0.jpg"].if_none_match, "\"b1\"");
  EXPECT_EQ(asked["/1/1/1.jpg"].if_modified_since, date);
  // Nothing kept but the fetch time, which stands in for Last-Modified.
  EXPECT_EQ(asked["/1/0/1.jpg"].if_modified_since, core::HttpDate(kFirst));
  EXPECT_EQ(asked["/1/0/1.jpg"].if_none_match, "");

  // 304: the bytes stand, the time is renewed. 200: the new tile and its
  // validators. 503: the old tile and its old time, to be asked again.
  EXPECT_EQ(Slurp(q), old_body);
  EXPECT_EQ(MtimeOf(q), kLater);
  EXPECT_EQ(Slurp(r), new_body);
  EXPECT_EQ(MtimeOf(r), kLater);
  EXPECT_EQ(AttributeOf(r), "ETag: \"b2\"\n");
  for (const std::string& path : {s, t}) {
    EXPECT_EQ(Slurp(path), old_body) << path;
    EXPECT_EQ(MtimeOf(path), kFirst) << path;
  }

  // Run again: only the two that failed are asked, the others are fresh.
  server.Clear();
  const Outcome again = fetch({"--refresh-before", "2027-01-15", "--now", NowAt(kLater)});
  EXPECT_NE(again.out.find("4 tiles: 2 fresh, 0 not modified, 0 downloaded, 2 failed\n"),
            std::string::npos)
      << again.out;
  std::set<std::string> second;
  for (const Request& request : server.Requests()) second.insert(request.path);
  EXPECT_EQ(second, (std::set<std::string>{"/1/0/1.jpg", "/1/1/1.jpg"}));

  // A copy made with cp -a keeps both the times and the validators.
  const std::string copy = dir_ + "/copy";
  ASSERT_EQ(test::Run({"/bin/cp", "-a", Store(), copy}).exit_code, 0);
  EXPECT_EQ(MtimeOf(copy + "/2/tq.jpg"), kLater);
  EXPECT_EQ(AttributeOf(copy + "/2/tr.jpg"), "ETag: \"b2\"\n");

  EXPECT_EQ(fetch({"--refresh-older-than", "30d", "--refresh-before", "2027-01-15"}).exit_code, 2);
  EXPECT_EQ(fetch({"--refresh-older-than", "soon"}).exit_code, 2);
}

// A stalled answer to a conditional request is a timeout, a failure like
// any other that leaves the stored tile alone (the fetch's own stall limit
// is 30 s; the fetcher's is shortened here).
TEST_F(RefreshTest, AStalledRevalidationIsATimeout) {
  LoopbackServer server([](const Request& r) -> Reply {
    if (!r.if_none_match.empty()) return {304, "", {}, Reply::Mode::kStallAtStart};
    return {200, JpegBody(), {{"ETag", "\"s\""}}};
  });
  platform::http::testing::SetTimeouts(std::chrono::milliseconds(2000),
                                       std::chrono::milliseconds(300));
  const auto fetcher = tool::TileFetcher::Open(tool::DefaultUserAgent(), {});
  ASSERT_NE(fetcher, nullptr);
  tool::FetchPolicy policy;
  policy.retries = 0;
  const auto plain = fetcher->Get(server.Address() + "/t.jpg", policy);
  EXPECT_EQ(plain.outcome, tool::Outcome::kDownloaded);
  EXPECT_EQ(fetcher->Validators().etag, "\"s\"");
  const auto asked = fetcher->Get(server.Address() + "/t.jpg", policy, "If-None-Match: \"s\"");
  EXPECT_EQ(asked.outcome, tool::Outcome::kTimeout);
  EXPECT_TRUE(tool::IsFailure(asked.outcome));
  platform::http::testing::ResetTimeouts();
}

// Ctrl-C in the middle of a refresh exits 130; run again, it asks for the
// tiles the first run had not renewed, and each tile is asked once in all.
TEST_F(RefreshTest, InterruptedRefreshResumesWithoutAskingTwice) {
  std::atomic<bool> slow{false};
  LoopbackServer server([&](const Request& r) -> Reply {
    if (r.if_none_match.empty()) return {200, JpegBody(), {{"ETag", "\"x\""}}};
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return {304, "", {}};
  });
  const std::string url = server.Address() + "/{z}/{x}/{y}.jpg";
  // 64 tiles of z 3.
  const std::vector<std::string> region = {"fetch",   "--store", Store(), "--url", url,
                                           "--tiles", "0,0,7,7", "-z",    "3",     "-q"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = region;
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.begin(), QUILT_TOOL_PATH);
    return args;
  };
  ASSERT_EQ(test::Run(with({"--now", NowAt(kFirst)})).exit_code, 0);
  server.Clear();
  slow = true;
  const std::vector<std::string> refresh =
      with({"-j", "2", "--refresh-older-than", "30d", "--now", NowAt(kLater)});
  {
    Background running(refresh);
    // 64 tiles over 2 jobs at 100 ms each take 3 s; the stop comes after a few.
    for (int i = 0; i < 1000 && server.RequestCount() < 6; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running.Signal(SIGINT);
    EXPECT_EQ(running.Wait(), 130);
  }
  const size_t first_part = server.RequestCount();
  EXPECT_LT(first_part, 64u);
  slow = false;
  const Outcome rest = test::Run(refresh);
  EXPECT_EQ(rest.exit_code, 0) << rest.err;
  std::multiset<std::string> paths;
  for (const Request& request : server.Requests()) paths.insert(request.path);
  EXPECT_EQ(paths.size(), 64u);
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 64u);
  EXPECT_EQ(rest.out, "64 tiles: " + std::to_string(first_part) + " fresh, " +
                          std::to_string(64 - first_part) +
                          " not modified, 0 downloaded, 0 failed\n");
  for (const auto& entry : std::filesystem::directory_iterator(Store() + "/4"))
    EXPECT_EQ(MtimeOf(entry.path().string()), kLater) << entry.path();
}

// The proxy with --upstream-max-age 1h and --stale-if-error 1d: tiles are
// made old by setting their files' times back, as the clock has no option
// in a server.
TEST_F(RefreshTest, ProxyRevalidatesAndAnswersStaleWhenTheUpstreamFails) {
  enum Mode { kNew, kSame, kFailing };
  std::atomic<int> mode{kNew};
  const std::string body = JpegBody(500);
  LoopbackServer upstream([&](const Request& r) -> Reply {
    if (mode == kFailing) return {503, "", {}};
    if (mode == kSame && r.if_none_match == "\"p1\"") return {304, "", {}};
    return {200, body, {{"ETag", "\"p1\""}, {"Cache-Control", "public"}}};
  });
  const std::string cache = dir_ + "/cache";
  Background proxy({QUILT_TOOL_PATH, "serve", "--store", cache, "--upstream",
                    upstream.Address() + "/{name}", "--upstream-max-age", "1h", "--stale-if-error",
                    "1d", "--upstream-retries", "0", "--listen", "127.0.0.1:0"});
  const int port = PortOf(proxy.ReadLine());
  ASSERT_GT(port, 0);
  const std::string tile = cache + "/2/tq.jpg";
  auto get = [&] {
    HttpClient client(port);
    return client.Get("/kh?v=1&t=tq", "Connection: close\r\n");
  };

  const auto fetched = get();
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, body);
  EXPECT_EQ(fetched.Header("cache-control"), "public");  // the upstream's
  EXPECT_EQ(fetched.Header("warning"), "");
  EXPECT_EQ(AttributeOf(tile), "ETag: \"p1\"\nCache-Control: public\n");

  const struct {
    const char* what;
    Mode mode;
    int64_t age;  // seconds the tile's time is set back
    int status;
    bool stale;        // answered with a Warning
    bool renewed;      // its time is now's again
    bool conditional;  // the upstream was asked with its ETag
  } cases[] = {
      {"fresh: not asked", kSame, 600, 200, false, false, false},
      {"stale, 304: renewed", kSame, 7200, 200, false, true, true},
      {"stale, 503: the stale tile", kFailing, 7200, 200, true, false, true},
      {"stale past stale-if-error, 503: 502", kFailing, 2 * 86400 + 7200, 502, false, false, true},
  };
  for (const auto& c : cases) {
    mode = c.mode;
    upstream.Clear();
    const int64_t back = SystemNow() - c.age;
    SetMtime(tile, back);
    const auto reply = get();
    EXPECT_EQ(reply.status, c.status) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, body) << c.what;
    }
    EXPECT_EQ(reply.Header("warning"), c.stale ? "110 - \"Response is Stale\"" : "") << c.what;
    if (c.stale) {
      const std::string age = reply.Header("age");
      EXPECT_GE(age.empty() ? 0 : std::stoll(age), c.age) << c.what;
    }
    EXPECT_EQ(upstream.RequestCount(), c.conditional ? 1u : 0u) << c.what;
    if (c.conditional && upstream.RequestCount() == 1) {
      EXPECT_EQ(upstream.Requests()[0].if_none_match, "\"p1\"") << c.what;
    }
    if (c.renewed) {
      EXPECT_GE(MtimeOf(tile), SystemNow() - 60) << c.what;
    } else {
      EXPECT_EQ(MtimeOf(tile), back) << c.what;
    }
    EXPECT_EQ(Slurp(tile), body) << c.what;
  }
  EXPECT_EQ(proxy.Stop(), 0);
  // The stale answers go with revalidation.
  EXPECT_EQ(Quilt({"serve", "--store", cache, "--upstream", upstream.Address() + "/{name}",
                   "--stale-if-error", "1d", "--listen", "127.0.0.1:0"})
                .exit_code,
            2);
}

// --stale-while-revalidate: a tile within it is answered as it stands at
// once, and the refresh behind replaces it.
TEST_F(RefreshTest, ProxyAnswersAtOnceAndRefreshesBehind) {
  std::atomic<bool> changed{false};
  const std::string old_body = JpegBody(300), new_body = JpegBody(600);
  LoopbackServer upstream([&](const Request&) -> Reply {
    if (!changed) return {200, old_body, {{"ETag", "\"o\""}}};
    return {200, new_body, {{"ETag", "\"n\""}}};
  });
  const std::string cache = dir_ + "/cache";
  Background proxy({QUILT_TOOL_PATH, "serve", "--store", cache, "--upstream",
                    upstream.Address() + "/{name}", "--upstream-max-age", "1h",
                    "--stale-while-revalidate", "1h", "--listen", "127.0.0.1:0"});
  const int port = PortOf(proxy.ReadLine());
  ASSERT_GT(port, 0);
  const std::string tile = cache + "/2/tq.jpg";
  HttpClient client(port);
  ASSERT_EQ(client.Get("/kh?v=1&t=tq").body, old_body);
  changed = true;
  upstream.Clear();
  SetMtime(tile, SystemNow() - 5400);  // stale by 30 minutes
  const auto stale = client.Get("/kh?v=1&t=tq");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, old_body);
  EXPECT_EQ(stale.Header("warning"), "110 - \"Response is Stale\"");
  // The refresh behind: wait for it, however the machine is loaded.
  for (int i = 0; i < 500 && Slurp(tile) != new_body; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Slurp(tile), new_body);
  ASSERT_EQ(upstream.RequestCount(), 1u);
  EXPECT_EQ(upstream.Requests()[0].if_none_match, "\"o\"");
  const auto renewed = client.Get("/kh?v=1&t=tq", "Connection: close\r\n");
  EXPECT_EQ(renewed.body, new_body);
  EXPECT_EQ(renewed.Header("warning"), "");
  EXPECT_EQ(proxy.Stop(), 0);
}

// A store of tiles at z 0..2 with times the test sets, pruned by age,
// region and zoom. Names: q r s t are the quarters x,y 0,0 1,0 1,1 0,1.
class PruneTest : public RefreshTest {
 protected:
  void SetUp() override {
    RefreshTest::SetUp();
    // name -> days old at kLater
    const std::map<std::string, int> tiles = {{"t", 40}, {"tq", 40}, {"tr", 1},   {"ts", 40},
                                              {"tt", 1}, {"tqq", 1}, {"trq", 40}, {"tss", 1}};
    for (const auto& [name, days] : tiles) {
      const std::string folder = Store() + "/" + std::to_string(name.size());
      std::filesystem::create_directories(folder);
      const std::string path = folder + "/" + name + ".jpg";
      std::ofstream(path, std::ios::binary) << JpegBody();
      SetMtime(path, kLater - days * 86400);
    }
  }
  std::set<std::string> Present() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Store()))
      if (entry.is_regular_file()) names.insert(entry.path().stem().string());
    return names;
  }
  std::set<std::string> Named(const std::string& listing) const {
    std::set<std::string> names;
    for (const std::string& line : Lines(listing))
      if (line.rfind(Store(), 0) == 0) names.insert(std::filesystem::path(line).stem().string());
    return names;
  }
};

// Each row: what to prune by and the tiles that go, by reasoning: the
// western half of the northern hemisphere takes t at z 0, tq at z 1 and
// tq's four children at z 2 (its edges along tile edges take no more).
TEST_F(PruneTest, DryRunListsExactlyWhatARunRemoves) {
  const std::string region = dir_ + "/nw.geojson";
  std::ofstream(region) << R"({"type":"Polygon","coordinates":[[[-180,0],[0,0],[0,85],)"
                        << R"([-180,85],[-180,0]]]})";
  const std::string now = NowAt(kLater);
  const struct {
    std::vector<std::string> args;
    std::set<std::string> gone;
  } cases[] = {
      {{"--older-than", "30d"}, {"t", "tq", "ts", "trq"}},
      {{"--before", "2027-01-20"}, {"t", "tq", "ts", "trq"}},
      {{"--zoom", "1"}, {"tq", "tr", "ts", "tt"}},
      {{"--outside", region}, {"tr", "ts", "tt", "trq", "tss"}},
      {{"--older-than", "30d", "--zoom", "1-2"}, {"tq", "ts", "trq"}},
      {{"--outside", region, "--older-than", "30d"}, {"ts", "trq"}},
  };
  const std::set<std::string> all = Present();
  for (const auto& c : cases) {
    SetUp();  // the store as it was
    std::vector<std::string> args = {"store", "prune", Store(), "--now", now};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string what = c.args[0] + (c.args.size() > 2 ? " " + c.args[2] : "");
    std::vector<std::string> dry = args;
    dry.push_back("--dry-run");
    const Outcome listed = Quilt(dry);
    ASSERT_EQ(listed.exit_code, 0) << what << listed.err;
    EXPECT_EQ(Named(listed.out), c.gone) << what;
    EXPECT_EQ(Present(), all) << what;  // a dry run removes nothing

    const Outcome pruned = Quilt(args);
    ASSERT_EQ(pruned.exit_code, 0) << what << pruned.err;
    std::set<std::string> left = all;
    for (const std::string& name : c.gone) left.erase(name);
    EXPECT_EQ(Present(), left) << what;
    EXPECT_NE(pruned.out.find(std::to_string(c.gone.size()) + " tiles ("), std::string::npos)
        << pruned.out;
    // Run again: nothing more goes.
    const Outcome again = Quilt(args);
    EXPECT_NE(again.out.find("0 tiles (0 bytes) removed"), std::string::npos) << again.out;
    std::filesystem::remove_all(Store());
  }
  EXPECT_EQ(Quilt({"store", "prune", dir_ + "/none", "--zoom", "1"}).exit_code, 1);
  SetUp();
  EXPECT_EQ(Quilt({"store", "prune", Store()}).exit_code, 2);  // nothing says what goes
}

// A prune cut short has removed part of its list; the rerun removes the
// rest, and only that.
TEST_F(PruneTest, ARerunRemovesTheRest) {
  const std::vector<std::string> args = {"store", "prune", Store(),      "--older-than",
                                         "30d",   "--now", NowAt(kLater)};
  std::vector<std::string> dry = args;
  dry.push_back("-n");
  const std::vector<std::string> listed = Lines(Quilt(dry).out);
  ASSERT_EQ(listed.size(), 5u);  // four files and the summary
  std::filesystem::remove(listed[0]);
  std::filesystem::remove(listed[1]);
  const Outcome rest = Quilt(args);
  EXPECT_EQ(Lines(rest.out).back(),
            "2 tiles (" + std::to_string(2 * JpegBody().size()) + " bytes) removed, 4 kept");
  EXPECT_EQ(Present(), (std::set<std::string>{"tr", "tt", "tqq", "tss"}));
}

// The same for a compact cache: packed from the store, pruned into a new
// cache and in place, its dry run's names are exactly those the pruned
// cache lacks when extracted.
TEST_F(PruneTest, CachePruneWritesACacheWithoutWhatItsDryRunLists) {
  const std::string region = dir_ + "/nw.geojson";
  std::ofstream(region) << R"({"type":"Polygon","coordinates":[[[-180,0],[0,0],[0,85],)"
                        << R"([-180,85],[-180,0]]]})";
  const std::string cache = dir_ + "/tiles.qcf";
  ASSERT_EQ(Quilt({"pack", "-q", Store(), cache}).exit_code, 0);
  const std::set<std::string> all = Present();
  const struct {
    std::vector<std::string> args;
    std::set<std::string> gone;
  } cases[] = {
      {{"--zoom", "1"}, {"tq", "tr", "ts", "tt"}},
      {{"--outside", region}, {"tr", "ts", "tt", "trq", "tss"}},
      {{"--outside", region, "--zoom", "2"}, {"trq", "tss"}},
  };
  for (const auto& c : cases) {
    for (const bool in_place : {false, true}) {
      const std::string out = in_place ? dir_ + "/copy.qcf" : dir_ + "/pruned.qcf";
      std::filesystem::remove(out);
      if (in_place) std::filesystem::copy_file(cache, out);
      const std::string from = in_place ? out : cache;
      std::vector<std::string> args = {"cache", "prune", from, out};
      args.insert(args.end(), c.args.begin(), c.args.end());
      std::vector<std::string> dry = args;
      dry.push_back("--dry-run");
      const Outcome listed = Quilt(dry);
      ASSERT_EQ(listed.exit_code, 0) << listed.err;
      std::vector<std::string> lines = Lines(listed.out);
      lines.pop_back();  // the summary
      EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), c.gone) << c.args[0];
      const Outcome pruned = Quilt(args);
      ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
      std::filesystem::remove_all(Store());
      ASSERT_EQ(Quilt({"cache", "extract", out, Store()}).exit_code, 0);
      std::set<std::string> left = all;
      for (const std::string& name : c.gone) left.erase(name);
      EXPECT_EQ(Present(), left) << c.args[0] << (in_place ? " in place" : "");
    }
  }
  EXPECT_EQ(Quilt({"cache", "prune", cache, dir_ + "/pruned.qcf", "--zoom", "1"}).exit_code, 1)
      << "an output that is there needs --force";
}

TEST_F(PruneTest, InfoCountsTilesPerZoomAndByAge) {
  const Outcome info = Quilt({"store", "info", Store(), "--now", NowAt(kLater)});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  const size_t size = JpegBody().size();
  char expected[1024];
  // z 0: t; z 1: tq tr ts tt; z 2: tqq trq tss. Four 40 days old, four 1 day old.
  std::snprintf(expected, sizeof expected,
                "%s: quilt layout, 8 tiles\n"
                "z       tiles         bytes\n"
                "0            1%14zu\n"
                "1            4%14zu\n"
                "2            3%14zu\n"
                "fetched     tiles\n"
                "< 1h            0\n"
                "< 1d            0\n"
                "< 7d            4\n"
                "< 30d           0\n"
                "< 365d          4\n"
                ">= 365d         0\n"
                "with an ETag or Last-Modified: 0\n",
                Store().c_str(), size, 4 * size, 3 * size);
  EXPECT_EQ(info.out, expected);
}

}  // namespace
}  // namespace quilt::test
