// The pieces of `quilt serve` for running it in production, without a
// socket: /health, /ready and /metrics in the responder, the metrics page's
// text, access log lines, the service manager's variables and sources
// opened anew. The end-to-end behaviour is operations_test.py's.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "serve/access_log.h"
#include "serve/metrics.h"
#include "serve/reloadable_source.h"
#include "serve/responder.h"
#include "serve/systemd.h"

namespace quilt::serve {
namespace {

// Every tile is `bytes`; Unready says `unready`.
class Fixed final : public TileSource {
 public:
  // An empty `unready` means ready. `blocks` is set only by the reload test, to tell a later
  // source from the first.
  Fixed(std::string bytes, std::string unready = {}, bool blocks = false)
      : bytes_(std::move(bytes)), unready_(std::move(unready)), blocks_(blocks) {}
  // Ignores the request and always has a tile, so a 404 in the route table below comes from the
  // routing, never from a tile the source lacks.
  std::optional<TileBody> Get(const TileRequest&) const override {
    TileBody body;
    body.bytes = bytes_;
    return body;
  }
  bool MayBlock() const override { return blocks_; }
  // A default Extent for either kind, never nullopt, so /map.json has a coverage to describe.
  std::optional<Extent> Coverage(TileKind) const override { return Extent{}; }
  // The responder sends this text and a newline as the body of a 503 to /ready.
  std::string Unready() const override { return unready_; }

 private:
  std::string bytes_, unready_;
  bool blocks_;
};

// Takes a request through the real head parser and then the responder, so that routes and methods
// are tested as they arrive on the wire, with no connection.
Response Answer(const std::string& target, const TileSource& source, const ServeOptions& options,
                const std::string& method = "GET") {
  // Host is required in HTTP/1.1, and the empty line ends the head; without it the parser could
  // not report kComplete.
  const std::string wire = method + " " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
  RequestHead head;
  size_t consumed = 0;
  std::string reason;
  EXPECT_EQ(ParseHead(wire, head, consumed, reason), HeadStatus::kComplete);
  return Respond(head, source, options, "127.0.0.1:1");
}

// Runs one table of targets against a ready and an unready source under three sets of options,
// then looks closer at the metrics page, HEAD and the methods that never reach a route.
TEST(OperationsTest, HealthReadyAndMetricsRoutes) {
  ServeOptions on;
  on.metrics = std::make_shared<Metrics>();
  // Copied after `metrics` is set, so both options point to the same Metrics. `off` has none,
  // which is why its /metrics is a 404.
  ServeOptions only = on;  // a metrics listener's
  only.operations_only = true;
  ServeOptions off;
  const Fixed ready("x");
  const Fixed unready("x", "tiles.qcf: no such file");
  struct Case {
    const char* target;
    const TileSource* source;
    const ServeOptions* options;
    int status;
    const char* body;  // nullptr: not checked
    RouteLabel route;
    KindLabel kind;
  };
  // Some rows hold rules easily lost: /health is 200 even when the source is unready; a /metrics
  // answered 404 keeps its own route label; /healthz must not match as a prefix of /health; and a
  // malformed tile path is labelled kBad with no kind, though it begins with /satellite.
  const Case cases[] = {
      {"/health", &unready, &off, 200, "ok\n", RouteLabel::kHealth, KindLabel::kNone},
      {"/ready", &ready, &off, 200, "ready\n", RouteLabel::kReady, KindLabel::kNone},
      {"/ready", &unready, &off, 503, "tiles.qcf: no such file\n", RouteLabel::kReady,
       KindLabel::kNone},
      {"/metrics", &ready, &off, 404, nullptr, RouteLabel::kMetrics, KindLabel::kNone},
      {"/metrics", &ready, &on, 200, nullptr, RouteLabel::kMetrics, KindLabel::kNone},
      {"/metrics", &ready, &only, 200, nullptr, RouteLabel::kMetrics, KindLabel::kNone},
      {"/health", &ready, &only, 200, "ok\n", RouteLabel::kHealth, KindLabel::kNone},
      // A metrics listener serves no tiles.
      {"/satellite/1/1/0.jpg", &ready, &only, 404, nullptr, RouteLabel::kUnknown, KindLabel::kNone},
      // The labels of the other routes.
      {"/satellite/1/1/0.jpg", &ready, &on, 200, "x", RouteLabel::kTile, KindLabel::kSatellite},
      {"/tms/map/0/0/0.png", &ready, &on, 200, "x", RouteLabel::kTile, KindLabel::kMap},
      {"/map.json", &ready, &on, 200, nullptr, RouteLabel::kTileJson, KindLabel::kMap},
      {"/", &ready, &on, 200, nullptr, RouteLabel::kViewer, KindLabel::kNone},
      {"/elsewhere", &ready, &on, 404, nullptr, RouteLabel::kUnknown, KindLabel::kNone},
      {"/satellite/1/a/0.jpg", &ready, &on, 400, nullptr, RouteLabel::kBad, KindLabel::kNone},
      {"/healthz", &ready, &on, 404, nullptr, RouteLabel::kUnknown, KindLabel::kNone},
  };
  for (const Case& c : cases) {
    const Response r = Answer(c.target, *c.source, *c.options);
    EXPECT_EQ(r.status, c.status) << c.target;
    // The test for null is needed: comparing a std::string with a null char pointer is undefined.
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    EXPECT_EQ(r.route, c.route) << c.target;
    EXPECT_EQ(r.kind, c.kind) << c.target;
    // The range rests on the order in which RouteLabel declares its values: a route moved outside
    // kMetrics to kReady would drop out of this check without any failure. The 404 left out is
    // that of /metrics without metrics.
    if (RouteLabel::kMetrics <= c.route && c.route <= RouteLabel::kReady && c.status != 404) {
      EXPECT_EQ(r.Header("Cache-Control"), "no-store") << c.target;
    }
  }
  const Response page = Answer("/metrics", ready, on);
  EXPECT_EQ(page.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // rfind from position 0 can match only at the very start, so this asks that the request
  // counter's family opens the page.
  EXPECT_EQ(page.body.rfind("# HELP quilt_http_requests_total ", 0), 0u);
  // HEAD: the fields without the body.
  const Response head = Answer("/ready", unready, off, "HEAD");
  EXPECT_EQ(head.status, 503);
  EXPECT_EQ(head.body, "");
  // The length GET would have sent: 23 characters of "tiles.qcf: no such file" and the newline.
  EXPECT_EQ(head.Header("Content-Length"), "24");
  // Preflights and other methods come before a route is looked at.
  EXPECT_EQ(Answer("/health", ready, on, "OPTIONS").route, RouteLabel::kOther);
  EXPECT_EQ(Answer("/health", ready, on, "POST").route, RouteLabel::kOther);
}

// The lines of one family of the page, without its HELP and TYPE.
std::vector<std::string> Lines(const std::string& page, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t at = 0;
  // Expects every line to end in a newline, the last one too: `end` is taken as found, and the
  // scan goes on just after it.
  while (at < page.size()) {
    const size_t end = page.find('\n', at);
    const std::string line = page.substr(at, end - at);
    // HELP and TYPE lines begin with '#', so they never match. A shorter prefix gathers several
    // families at once, in page order, as "quilt_upstream_" does below.
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// Counts known events on two workers and on the shared Metrics, renders once, and compares whole
// families, so an extra, missing or reordered line fails as well as a wrong number.
TEST(OperationsTest, MetricsSumTheWorkersAndKeepLabelsBounded) {
  Metrics metrics;
  WorkerCounters& one = *metrics.AddWorker();
  WorkerCounters& two = *metrics.AddWorker();
  // 200 on both workers; 418 is no status counted in place; 50 µs falls in
  // the first bucket (0.0001), 3 ms in the sixth (0.005), 20 s past all.
  metrics.CountRequest(one, RouteLabel::kTile, KindLabel::kSatellite, 200, 50'000);
  // The last argument is in nanoseconds: 3'000'000 is 3 ms, above the 0.0025 bound and within
  // 0.005.
  metrics.CountRequest(two, RouteLabel::kTile, KindLabel::kSatellite, 200, 3'000'000);
  metrics.CountRequest(two, RouteLabel::kTile, KindLabel::kMap, 418, 20'000'000'000);
  one.sent_bytes.Add(100);
  two.sent_bytes.Add(23);
  two.slow_rejections.Add();
  metrics.CountUpstreamRequest();
  metrics.CountUpstreamRequest();
  metrics.CountUpstreamFailure("timeout");
  metrics.CountCoalescedWait();
  metrics.CountCacheReload();
  // True is a reload that worked, false one that failed. They go to separate families, so these
  // three calls give 2 reloads and 1 failure, and leave quilt_cache_reloads_total to the call
  // above.
  metrics.CountSourceReload("cache", true);
  metrics.CountSourceReload("cache", false);
  metrics.CountSourceReload("cache", true);
  // Gauges are set outright, not added to, and are rendered with the value they hold at that
  // moment.
  metrics.open_connections = 3;
  metrics.slow_queued = 2;
  const std::string page = metrics.Render();
  using V = std::vector<std::string>;
  // The 200s of both workers merge into one line of 2, and label sets without a request have no
  // line.
  EXPECT_EQ(Lines(page, "quilt_http_requests_total"),
            (V{"quilt_http_requests_total{route=\"tile\",kind=\"satellite\",code=\"200\"} 2",
               "quilt_http_requests_total{route=\"tile\",kind=\"map\",code=\"418\"} 1"}));
  EXPECT_EQ(Lines(page, "quilt_http_sent_bytes_total"), V{"quilt_http_sent_bytes_total 123"});
  // Cumulative: 1 at 0.0001 and on, 2 from 0.005, 3 only at +Inf.
  EXPECT_EQ(Lines(page, "quilt_http_request_duration_seconds"),
            (V{"quilt_http_request_duration_seconds_bucket{le=\"0.0001\"} 1",
               "quilt_http_request_duration_seconds_bucket{le=\"0.00025\"} 1",
               "quilt_http_request_duration_seconds_bucket{le=\"0.0005\"} 1",
               "quilt_http_request_duration_seconds_bucket{le=\"0.001\"} 1",
               "quilt_http_request_duration_seconds_bucket{le=\"0.0025\"} 1",
               "quilt_http_request_duration_seconds_bucket{le=\"0.005\"} 2",
               "quilt_http_request_duration_seconds_bucket{le=\"0.01\"} 2",
               "quilt_http_request_duration_seconds_bucket{le=\"0.025\"} 2",
               "quilt_http_request_duration_seconds_bucket{le=\"0.05\"} 2",
               "quilt_http_request_duration_seconds_bucket{le=\"0.1\"} 2",
               "quilt_http_request_duration_seconds_bucket{le=\"0.25\"} 2",
               "quilt_http_request_duration_seconds_bucket{le=\"1\"} 2",
               "quilt_http_request_duration_seconds_bucket{le=\"2.5\"} 2",
               "quilt_http_request_duration_seconds_bucket{le=\"10\"} 2",
               "quilt_http_request_duration_seconds_bucket{le=\"+Inf\"} 3",
               "quilt_http_request_duration_seconds_sum 20.003050000",
               "quilt_http_request_duration_seconds_count 3"}));
  EXPECT_EQ(Lines(page, "quilt_http_open_connections"), V{"quilt_http_open_connections 3"});
  // Three families by one prefix; only the failure class that was counted appears.
  EXPECT_EQ(Lines(page, "quilt_upstream_"), (V{"quilt_upstream_requests_total 2",
                                               "quilt_upstream_failures_total{class=\"timeout\"} 1",
                                               "quilt_upstream_coalesced_waits_total 1"}));
  EXPECT_EQ(Lines(page, "quilt_slow_pool_"),
            (V{"quilt_slow_pool_queued_requests 2", "quilt_slow_pool_rejections_total 1"}));
  EXPECT_EQ(Lines(page, "quilt_cache_reloads_total"), V{"quilt_cache_reloads_total 1"});
  // The prefix stops before "s_total" and "_failures_total", so it takes both families.
  EXPECT_EQ(Lines(page, "quilt_source_reload"),
            (V{"quilt_source_reloads_total{source=\"cache\"} 2",
               "quilt_source_reload_failures_total{source=\"cache\"} 1"}));
  // Every family says what it is.
  EXPECT_NE(page.find("# TYPE quilt_http_request_duration_seconds histogram\n"), std::string::npos);
  EXPECT_NE(page.find("# TYPE quilt_http_open_connections gauge\n"), std::string::npos);
  EXPECT_NE(page.find("# TYPE quilt_source_reload_failures_total counter\n"), std::string::npos);
}

// Formats the same entries as combined log lines and as JSON, which differ in how they escape
// bytes and how they show what is absent.
TEST(OperationsTest, AccessLinesInBothFormats) {
  AccessEntry entry;
  entry.peer = "127.0.0.1";
  entry.time = 971186136;  // 2000-10-10 13:55:36 UTC
  entry.method = "GET";
  entry.target = "/a\"b\\c\x01\xe9";
  entry.status = 200;
  entry.bytes = 2326;
  entry.referer = "http://example.org/";
  entry.user_agent = "Mozilla/4.08";
  // 1.5 ms, which JSON gives in seconds as 0.001500; the combined format has no duration.
  entry.duration_ns = 1'500'000;
  AccessEntry empty;  // a head that could not be parsed, answered 400 without a body
  empty.peer = "::1";
  empty.time = 0;
  empty.status = 400;
  // Differs from `entry` where the combined format has another form: minor version 0 gives
  // HTTP/1.0, and zero bytes and an empty referer each become "-".
  AccessEntry old = entry;
  old.minor_version = 0;
  old.target = "/";
  old.bytes = 0;
  old.referer = {};
  const std::pair<const AccessEntry*, const char*> combined[] = {
      {&entry,
       "127.0.0.1 - - [10/Oct/2000:13:55:36 +0000] \"GET /a\\x22b\\x5cc\\x01\\xe9 HTTP/1.1\" 200 "
       "2326 \"http://example.org/\" \"Mozilla/4.08\"\n"},
      {&empty, "::1 - - [01/Jan/1970:00:00:00 +0000] \"-\" 400 - \"-\" \"-\"\n"},
      {&old,
       "127.0.0.1 - - [10/Oct/2000:13:55:36 +0000] \"GET / HTTP/1.0\" 200 - \"-\" "
       "\"Mozilla/4.08\"\n"},
  };
  for (const auto& [e, line] : combined) {
    std::string out;
    AppendAccessLine(out, *e, AccessLogFormat::kCombined);
    EXPECT_EQ(out, line);
  }
  // JSON keeps absent values in their own type, "" or 0, where the combined format writes "-".
  const std::pair<const AccessEntry*, const char*> json[] = {
      {&entry,
       "{\"time\":\"2000-10-10T13:55:36Z\",\"remote_addr\":\"127.0.0.1\",\"method\":\"GET\","
       "\"target\":\"/a\\\"b\\\\c\\u0001\\u00e9\",\"protocol\":\"HTTP/1.1\",\"status\":200,"
       "\"bytes\":2326,\"referer\":\"http://example.org/\",\"user_agent\":\"Mozilla/4.08\","
       "\"duration_s\":0.001500}\n"},
      {&empty,
       "{\"time\":\"1970-01-01T00:00:00Z\",\"remote_addr\":\"::1\",\"method\":\"\",\"target\":"
       "\"\",\"protocol\":\"\",\"status\":400,\"bytes\":0,\"referer\":\"\",\"user_agent\":\"\","
       "\"duration_s\":0.000000}\n"},
  };
  for (const auto& [e, line] : json) {
    std::string out;
    AppendAccessLine(out, *e, AccessLogFormat::kJson);
    EXPECT_EQ(out, line);
  }
}

// Checks the parsing of systemd's socket passing from plain strings, with the process id given as
// an argument, so the test need not touch its own environment.
TEST(OperationsTest, PassedSocketsFollowTheVariables) {
  struct Case {
    // The variables' raw text; nullptr stands for one that is not set.
    const char *pid, *fds, *names;
    std::vector<std::pair<int, std::string>> expected;
  };
  // Descriptors count up from 3, the first after standard error. The pid and the count must be
  // numbers to their last character ("1x" and "42x" pass nothing), and names beyond the count are
  // dropped, as "b" is.
  const Case cases[] = {
      {"42", "1", nullptr, {{3, "unknown"}}},
      {"42", "2", "tiles:metrics", {{3, "tiles"}, {4, "metrics"}}},
      // Fewer names than sockets, or an empty one: "unknown", as systemd says.
      {"42", "3", "a::", {{3, "a"}, {4, "unknown"}, {5, "unknown"}}},
      {"42", "1", "a:b", {{3, "a"}}},
      {"41", "1", nullptr, {}},  // another process's
      {nullptr, "1", nullptr, {}},
      {"42", nullptr, nullptr, {}},
      {"42", "0", nullptr, {}},
      {"42", "-1", nullptr, {}},
      {"42", "1x", nullptr, {}},
      {"42x", "1", nullptr, {}},
      {"", "1", nullptr, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<int, std::string>> got;
    for (const PassedSocket& s : ParsePassedSockets(c.pid, c.fds, c.names, 42))
      got.emplace_back(s.fd, s.name);
    EXPECT_EQ(got, c.expected) << (c.pid ? c.pid : "null") << " " << (c.fds ? c.fds : "null");
  }
}

// Steers the opener and the readiness callback through captured locals, to see which source
// answers after a good reload and after a failed one.
TEST(OperationsTest, AReloadThatFailsKeepsTheLastGoodSource) {
  int opened = 0;
  bool fail = false;
  std::string unready;
  ReloadableSource source(
      "cache",
      [&]() -> std::shared_ptr<const TileSource> {
        // Thrown before `opened` is raised, so a failed attempt uses up no version number.
        if (fail) throw std::runtime_error("tiles.qcf: not a compact cache");
        ++opened;
        // Each source is known by its bytes, "v1", "v2" and so on, and only the first says it does
        // not block.
        return std::make_shared<Fixed>("v" + std::to_string(opened), "", opened > 1);
      },
      [&] { return unready; });
  // A default request will do, since Fixed never looks at it.
  TileRequest request;
  EXPECT_EQ(source.Get(request)->bytes, "v1");
  // Reload returns an empty string when it worked, else the text of the exception, which it does
  // not let out.
  EXPECT_EQ(source.Reload(), "");
  EXPECT_EQ(source.Get(request)->bytes, "v2");
  EXPECT_EQ(source.Answer(request).tile->bytes, "v2");
  fail = true;
  EXPECT_EQ(source.Reload(), "tiles.qcf: not a compact cache");
  EXPECT_EQ(source.Get(request)->bytes, "v2");
  // The first source says whether the server needs its slow pool.
  EXPECT_FALSE(source.MayBlock());
  EXPECT_EQ(source.Unready(), "");
  // Changed with no reload in between: readiness is asked of the callback at each call, not
  // remembered.
  unready = "tiles.qcf: no such file";
  EXPECT_EQ(source.Unready(), "tiles.qcf: no such file");
  // The first open happens in the constructor, and with no earlier source to keep, its exception
  // reaches the caller.
  EXPECT_THROW(
      ReloadableSource(
          "cache", []() -> std::shared_ptr<const TileSource> { throw std::runtime_error("x"); },
          nullptr),
      std::runtime_error);
}

}  // namespace
}  // namespace quilt::serve
