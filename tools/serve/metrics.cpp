/*
 * Counts what the server does and writes the counts as a page of text. A worker gets its block
 * from AddWorker and passes it to CountRequest, which adds to it without a lock unless the status
 * is a rare one. Failures, reloads and rare statuses go into maps under the mutex. Render takes
 * the same mutex, adds up the workers' blocks, and writes each family's header and then its
 * samples.
 */
#include "serve/metrics.h"

#include <cinttypes>
#include <cstdio>
#include <tuple>

namespace quilt::serve {
namespace {

constexpr int kNoSlot = -1;

// The place of each counted status, by status.
constexpr std::array<int8_t, 600> SlotTable() {
  std::array<int8_t, 600> slots{};
  // Slot 0 is a real slot (status 200), so the zeros of the fresh array have to be overwritten.
  // With the table filled, status 204 gives 1 and status 201 gives -1.
  for (auto& slot : slots) slot = kNoSlot;
  for (size_t i = 0; i < kCountedStatuses.size(); ++i)
    slots[static_cast<size_t>(kCountedStatuses[i])] = static_cast<int8_t>(i);
  return slots;
}
// Built at compile time, where a counted status of 600 or more would be an index out of range and
// fail the build.
constexpr std::array<int8_t, 600> kSlots = SlotTable();

// Has to come before the family's samples. The help text goes out unescaped, so it must hold no
// line break or backslash.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Takes labels without their braces, and leaves the braces out when there are none. Values are
// unsigned: a gauge of -1 would come out as 18446744073709551615, which is why Render writes the
// gauges itself.
void Sample(std::string& out, std::string_view name, std::string_view labels, uint64_t value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

// route and kind are indexes into the label tables and aren't checked here; they come from the
// enums, whose order must match those tables.
std::string RequestLabels(size_t route, size_t kind, int status) {
  return "route=\"" + std::string(kRouteLabels[route]) + "\",kind=\"" +
         std::string(kKindLabels[kind]) + "\",code=\"" + std::to_string(status) + "\"";
}

// A label value as the format escapes it; the names are the program's own,
// so this only guards.
std::string Escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    // A raw line break would end the sample in the middle of its label, so it becomes a backslash
    // and an n.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

// The Metrics keep a share of the block, so the counts of a worker that has ended stay in the sums
// and the totals don't fall.
std::shared_ptr<WorkerCounters> Metrics::AddWorker() {
  auto block = std::make_shared<WorkerCounters>();
  std::lock_guard lock(mutex_);
  workers_.push_back(block);
  return block;
}

// Must run on the thread that owns the worker's block: Counter adds by a load and then a store, so
// a second writer could lose counts.
void Metrics::CountRequest(WorkerCounters& worker, RouteLabel route_label, KindLabel kind_label,
                           int status, int64_t latency_ns) {
  const auto route = static_cast<size_t>(route_label);
  const auto kind = static_cast<size_t>(kind_label);
  const int slot = status >= 0 && status < static_cast<int>(kSlots.size())
                       ? kSlots[static_cast<size_t>(status)]
                       : kNoSlot;
  if (slot != kNoSlot) {
    worker.requests[route][kind][static_cast<size_t>(slot)].Add();
  } else {
    // Held for this one map only; the latency counts below need no lock.
    std::lock_guard lock(mutex_);
    ++rare_requests_[{route, kind, status}];
  }
  // A negative time would become a huge number when cast to unsigned for the sum.
  if (latency_ns < 0) latency_ns = 0;
  const double seconds = static_cast<double>(latency_ns) / 1e9;
  // Finds the first bound the time doesn't exceed; a time equal to a bound belongs to it, as "le"
  // asks. 3 ms passes the bounds up to 0.0025 and stops at 0.005, index 5. Over 10 s the loop ends
  // at index 14, the extra bucket.
  size_t bucket = 0;
  while (bucket < kLatencyBuckets.size() && seconds > kLatencyBuckets[bucket]) ++bucket;
  worker.latency[bucket].Add();
  worker.latency_ns.Add(static_cast<uint64_t>(latency_ns));
}

void Metrics::CountUpstreamFailure(std::string_view failure_class) {
  std::lock_guard lock(mutex_);
  // The map compares string views directly, so a string is built only the first time a class is
  // seen.
  auto it = upstream_failures_.find(failure_class);
  if (it == upstream_failures_.end())
    it = upstream_failures_.emplace(std::string(failure_class), 0).first;
  ++it->second;
}

void Metrics::CountSourceReload(std::string_view source, bool ok) {
  std::lock_guard lock(mutex_);
  auto it = reloads_.find(source);
  if (it == reloads_.end()) it = reloads_.emplace(std::string(source), std::pair{0, 0}).first;
  // Both counts of a source start at 0 together, so one that has only failed still shows a reload
  // count of 0.
  ++(ok ? it->second.first : it->second.second);
}

std::string Metrics::Render() const {
  // Keeps the list of workers and the maps still, but not the workers' counters: those move on
  // while they are read, so the sums are not of one single moment.
  std::lock_guard lock(mutex_);
  std::string out;
  out.reserve(4096);

  // Requests: the workers' counted statuses and the shared rare ones, in
  // one ordered map so each series appears once.
  std::map<std::tuple<size_t, size_t, int>, uint64_t> requests = rare_requests_;
  std::array<uint64_t, kLatencyBuckets.size() + 1> latency{};
  uint64_t latency_ns = 0, sent = 0, rejections = 0;
  for (const auto& worker : workers_) {
    // Zero counts are skipped, so a series first appears with its first request. A status is
    // counted either here or in the rare map, never in both.
    for (size_t r = 0; r < kRouteLabels.size(); ++r)
      for (size_t k = 0; k < kKindLabels.size(); ++k)
        for (size_t s = 0; s < kCountedStatuses.size(); ++s)
          if (const uint64_t n = worker->requests[r][k][s].Get())
            requests[{r, k, kCountedStatuses[s]}] += n;
    for (size_t b = 0; b < latency.size(); ++b) latency[b] += worker->latency[b].Get();
    latency_ns += worker->latency_ns.Get();
    sent += worker->sent_bytes.Get();
    rejections += worker->slow_rejections.Get();
  }

  Family(out, "quilt_http_requests_total", "counter",
         "Requests answered, by route, tile kind and status code.");
  for (const auto& [key, n] : requests) {
    const auto& [route, kind, status] = key;
    Sample(out, "quilt_http_requests_total", RequestLabels(route, kind, status), n);
  }

  Family(out, "quilt_http_sent_bytes_total", "counter",
         "Bytes written to clients' connections, heads and bodies.");
  Sample(out, "quilt_http_sent_bytes_total", "", sent);

  Family(out, "quilt_http_request_duration_seconds", "histogram",
         "Time from a request's whole head to its answer being queued.");
  // The blocks count each time in one bucket, but the format wants each bucket to include the
  // smaller ones: counts of 2, 1, 0 are written as 2, 3, 3.
  uint64_t cumulative = 0;
  for (size_t b = 0; b < latency.size(); ++b) {
    cumulative += latency[b];
    char bound[32];
    if (b < kLatencyBuckets.size()) {
      std::snprintf(bound, sizeof bound, "le=\"%g\"", kLatencyBuckets[b]);
    } else {
      std::snprintf(bound, sizeof bound, "le=\"+Inf\"");
    }
    Sample(out, "quilt_http_request_duration_seconds_bucket", bound, cumulative);
  }
  // Large enough for the largest sum: the name and space take 40 characters, 2^64 nanoseconds in
  // seconds take 21, and the line break and NUL make it 63.
  char sum[64];
  std::snprintf(sum, sizeof sum, "quilt_http_request_duration_seconds_sum %.9f\n",
                static_cast<double>(latency_ns) / 1e9);
  out += sum;
  // Taken from the buckets and not counted apart, so it always equals the "+Inf" bucket, as the
  // format requires.
  Sample(out, "quilt_http_request_duration_seconds_count", "", cumulative);

  Family(out, "quilt_http_open_connections", "gauge", "Client connections open now.");
  out += "quilt_http_open_connections " +
         std::to_string(open_connections.load(std::memory_order_relaxed)) + "\n";

  Family(out, "quilt_upstream_requests_total", "counter",
         "Tiles fetched from the upstream (one per missing tile, however many wait on it).");
  Sample(out, "quilt_upstream_requests_total", "",
         upstream_requests_.load(std::memory_order_relaxed));
  Family(out, "quilt_upstream_failures_total", "counter",
         "Upstream fetches that gave no tile, by class.");
  for (const auto& [failure_class, n] : upstream_failures_)
    Sample(out, "quilt_upstream_failures_total", "class=\"" + Escaped(failure_class) + "\"", n);
  Family(out, "quilt_upstream_coalesced_waits_total", "counter",
         "Requests that waited on another request's upstream fetch of the same tile.");
  Sample(out, "quilt_upstream_coalesced_waits_total", "",
         coalesced_waits_.load(std::memory_order_relaxed));

  Family(out, "quilt_slow_pool_queued_requests", "gauge",
         "Requests waiting for a thread of the slow pool now.");
  out += "quilt_slow_pool_queued_requests " +
         std::to_string(slow_queued.load(std::memory_order_relaxed)) + "\n";
  Family(out, "quilt_slow_pool_rejections_total", "counter",
         "Requests answered 503 because the slow pool's queue was full.");
  Sample(out, "quilt_slow_pool_rejections_total", "", rejections);

  Family(out, "quilt_cache_reloads_total", "counter",
         "Times a compact cache source read the index of its file anew after it changed.");
  Sample(out, "quilt_cache_reloads_total", "", cache_reloads_.load(std::memory_order_relaxed));

  Family(out, "quilt_source_reloads_total", "counter", "Sources opened anew on SIGHUP, by source.");
  for (const auto& [source, n] : reloads_)
    Sample(out, "quilt_source_reloads_total", "source=\"" + Escaped(source) + "\"", n.first);
  // A second pass over the same map, because the samples of one family have to stand together
  // under their own header.
  Family(out, "quilt_source_reload_failures_total", "counter",
         "Sources that failed to open anew on SIGHUP and kept serving their last good state.");
  for (const auto& [source, n] : reloads_)
    Sample(out, "quilt_source_reload_failures_total", "source=\"" + Escaped(source) + "\"",
           n.second);
  return out;
}

}  // namespace quilt::serve
