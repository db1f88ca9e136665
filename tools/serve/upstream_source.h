// A caching proxy as a tile source: a tile the store lacks is fetched from
// an upstream URL template, stored atomically and served from the store.
// Concurrent requests for one missing tile share one upstream fetch; an
// upstream failure answers 502 naming its class.
#pragma once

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
};

// `root` is an existing tile store. Throws std::invalid_argument when the
// template is not one.
std::unique_ptr<TileSource> MakeUpstreamSource(const std::string& root, UpstreamOptions options);

}  // namespace quilt::serve
