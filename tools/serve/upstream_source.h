// A caching proxy as a tile source: a tile the store lacks is fetched from
// an upstream URL template, stored atomically and served from the store.
// Concurrent requests for one missing tile share one upstream fetch; an
// upstream failure answers 502 naming its class.
//
// With a max_age the proxy revalidates: each stored tile keeps its fetch
// time and the upstream's validators as `quilt fetch` keeps them
// (platform/freshness.h), and one older than its lifetime (the upstream's
// Cache-Control s-maxage or max-age where it sent one, else max_age) is
// asked for again with If-None-Match or If-Modified-Since. Within
// stale_while_revalidate past its lifetime it is answered at once and
// refreshed behind; past that the request waits for the upstream, and when
// the upstream fails a tile within stale_if_error past its lifetime is
// answered still, with a Warning. Answers carry Age and the upstream's
// Cache-Control.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/http.h"
#include "serve/metrics.h"
#include "serve/tile_source.h"

namespace quilt::serve {

struct UpstreamOptions {
  std::string url_template;  // as for `quilt fetch --url`
  double rate = 0;           // upstream requests per second; 0: no limit
  int retries = 3;
  std::string user_agent;            // empty: quilt/VERSION
  platform::http::Tls tls;           // how https:// upstreams' certificates are checked
  std::shared_ptr<Metrics> metrics;  // counts fetches, failures and coalesced waits when set
  // Seconds; max_age -1: stored tiles are never asked for again, and
  // stale_if_error -1: a stale tile answers any upstream failure.
  std::int64_t max_age = -1;
  std::int64_t stale_while_revalidate = 0;
  std::int64_t stale_if_error = -1;
};

// `root` is an existing tile store. Throws std::invalid_argument when the
// template is not one.
std::unique_ptr<TileSource> MakeUpstreamSource(const std::string& root, UpstreamOptions options);

}  // namespace quilt::serve
