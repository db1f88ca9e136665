// The options of `quilt serve` that change where tiles come from and how
// the answers behave: the caching proxy (--upstream) and injected latency
// and failures. Kept apart from the server's own options.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "serve/tile_source.h"

namespace quilt::tool {

struct ServeExtras {
  std::string upstream;
  std::string upstream_rate = "0";
  std::string upstream_retries = "3";
  std::string user_agent;
  std::string latency = "0";
  std::string jitter = "0";
  std::string fail_rate = "0";
  std::vector<std::string> statuses;

  // Whether answers may take long (the server then wants more threads).
  bool Slow() const;
};

void AddServeExtras(CLI::App* sub, ServeExtras& extras);

// The store source, or with --upstream the caching proxy over the store
// (made when missing).
std::shared_ptr<const serve::TileSource> StoreSource(const std::string& store,
                                                     const ServeExtras& extras);

// `source` behind the injected latency and failures, when any is asked for.
// Throws UsageError for --upstream without --store or bad fault options.
std::shared_ptr<const serve::TileSource> WithFaults(std::shared_ptr<const serve::TileSource> source,
                                                    const ServeExtras& extras);

}  // namespace quilt::tool
