// The counters of `quilt serve` and their page in Prometheus' text
// exposition format (version 0.0.4).
//
// Per-request counts live in one block per worker thread, written only by
// that worker (a relaxed load and store, no read-modify-write) and summed
// when the page is asked for. Rare events (upstream fetches, reloads) are
// shared atomics. Every label takes values from a small fixed set: routes,
// kinds, status codes, failure classes and source names, never tiles.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quilt::serve {

// A count with one writer; any thread may read it.
class Counter {
 public:
  void Add(uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// The values of the route and kind labels: serve/routes.h's routes, and
// "other" for what is answered before a route is looked at (preflights,
// other methods, heads that can't be parsed).
enum class RouteLabel : uint8_t {
  kTile,
  kTileJson,
  kViewer,
  kLeaflet,
  kOgc,
  kMetrics,
  kHealth,
  kReady,
  kUnknown,
  kBad,
  kOther
};
inline constexpr std::array<std::string_view, 11> kRouteLabels = {
    "tile",   "tilejson", "viewer",  "leaflet", "ogc",  "metrics",
    "health", "ready",    "unknown", "bad",     "other"};
enum class KindLabel : uint8_t { kSatellite, kMap, kNone };
inline constexpr std::array<std::string_view, 3> kKindLabels = {"satellite", "map", "none"};
// The status codes counted in place; any other goes to a shared map.
inline constexpr std::array<int, 20> kCountedStatuses = {200, 204, 206, 304, 400, 403, 404,
                                                         405, 408, 413, 414, 416, 429, 431,
                                                         500, 501, 502, 503, 504, 505};
// Upper bounds of the latency histogram's buckets, in seconds.
inline constexpr std::array<double, 14> kLatencyBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1, 2.5, 10};

// One worker's counts.
struct WorkerCounters {
  std::array<std::array<std::array<Counter, kCountedStatuses.size()>, kKindLabels.size()>,
             kRouteLabels.size()>
      requests;
  Counter sent_bytes;
  std::array<Counter, kLatencyBuckets.size() + 1> latency;  // the last: past every bound
  Counter latency_ns;                                       // the sum
  Counter slow_rejections;
};

class Metrics {
 public:
  // A block for a worker; it counts until the Metrics go.
  std::shared_ptr<WorkerCounters> AddWorker();

  // One answered request, on its worker's block.
  void CountRequest(WorkerCounters& worker, RouteLabel route, KindLabel kind, int status,
                    int64_t latency_ns);

  // Shared counts of rare events.
  void CountUpstreamRequest() { upstream_requests_.fetch_add(1, std::memory_order_relaxed); }
  void CountUpstreamFailure(std::string_view failure_class);
  void CountCoalescedWait() { coalesced_waits_.fetch_add(1, std::memory_order_relaxed); }
  void CountCacheReload() { cache_reloads_.fetch_add(1, std::memory_order_relaxed); }
  void CountSourceReload(std::string_view source, bool ok);

  // Gauges the server moves.
  std::atomic<int64_t> open_connections{0};
  std::atomic<int64_t> slow_queued{0};

  // The page: every family with its HELP and TYPE, every count summed over
  // the workers.
  std::string Render() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<WorkerCounters>> workers_;
  // Under mutex_: requests of statuses outside kCountedStatuses by
  // (route, kind, status); failures by class; reloads by source.
  std::map<std::tuple<size_t, size_t, int>, uint64_t> rare_requests_;
  std::map<std::string, uint64_t, std::less<>> upstream_failures_;
  std::map<std::string, std::pair<uint64_t, uint64_t>, std::less<>> reloads_;  // ok, failed
  std::atomic<uint64_t> upstream_requests_{0};
  std::atomic<uint64_t> coalesced_waits_{0};
  std::atomic<uint64_t> cache_reloads_{0};
};

}  // namespace quilt::serve
