// A tile source that behaves like the internet: each request waits a
// latency (with jitter), and a share of them fail, by a dropped connection
// or a chosen status code, so fetches and benchmarks meet real conditions
// on loopback.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "serve/tile_source.h"

namespace quilt::serve {

struct StatusShare {
  int status = 503;
  double share = 0;      // of all tile requests, 0..1
  int retry_after = -1;  // seconds sent in Retry-After; -1: none
};

struct FaultOptions {
  int latency_ms = 0;
  int jitter_ms = 0;     // the latency varies uniformly by up to this much either way
  double fail_rate = 0;  // share of requests whose connection is dropped unanswered
  std::vector<StatusShare> statuses;

  bool Any() const { return latency_ms > 0 || jitter_ms > 0 || fail_rate > 0 || !statuses.empty(); }
};

// "CODE:P" or "CODE:P:RETRY_AFTER"; throws std::invalid_argument saying
// what is wrong (a status outside 400..599, a share outside 0..1).
StatusShare ParseStatusShare(const std::string& text);

// Answers from `inner` after the latency, unless a fault is drawn. The
// shares of all faults together may not pass 1 (std::invalid_argument).
std::unique_ptr<TileSource> MakeFaultySource(std::shared_ptr<const TileSource> inner,
                                             FaultOptions options);

}  // namespace quilt::serve
