/*
 * Turns the text options of the server into a chain of tile sources. AddServeExtras binds the
 * options to a ServeExtras, StoreSource builds the bottom source from it, and WithFaults wraps the
 * source it is handed. Numbers stay text until those two parse them, so a bad number raises
 * UsageError when the sources are built, not while the command line is parsed. The ServeExtras
 * must outlive the parse, because CLI11 keeps references to its fields.
 */
#include "serve_extras.h"

#include <stdexcept>

#include "serve/faults.h"
#include "serve/upstream_source.h"
#include "support.h"

namespace quilt::tool {

// Compares the raw text, so it needs no parsing and can be asked before the numbers are checked.
bool ServeExtras::Slow() const { return !upstream.empty() || latency != "0" || jitter != "0"; }

void AddServeExtras(CLI::App* sub, ServeExtras& extras) {
  sub->add_option("--upstream", extras.upstream,
                  "With --store: fetch a tile the store lacks from this URL template (as for "
                  "quilt fetch --url), store it and serve it; failures answer 502");
  sub->add_option("--upstream-rate", extras.upstream_rate,
                  "Upstream requests per second (0: no limit)")
      ->capture_default_str();
  sub->add_option("--upstream-retries", extras.upstream_retries,
                  "Further upstream attempts after a retryable failure")
      ->capture_default_str();
  sub->add_option("--user-agent", extras.user_agent,
                  "User-Agent of upstream requests (default quilt/VERSION)");
  sub->add_option("--latency", extras.latency, "Delay every tile answer by MS milliseconds")
      ->capture_default_str();
  sub->add_option("--jitter", extras.jitter, "Vary the latency by up to MS either way")
      ->capture_default_str();
  sub->add_option("--fail-rate", extras.fail_rate,
                  "Share P (0..1) of tile requests whose connection is dropped unanswered")
      ->capture_default_str();
  sub->add_option("--status", extras.statuses,
                  "CODE:P[:RETRY_AFTER]: answer a share P of tile requests with CODE, "
                  "repeatable (e.g. 503:0.1, 429:0.05:1)");
}

std::shared_ptr<const serve::TileSource> StoreSource(const std::string& store,
                                                     const ServeExtras& extras) {
  if (extras.upstream.empty()) {
    // A plain store must exist already; only the upstream branch below makes one.
    if (!IsDirectory(store)) throw Failure(store + ": no such tile store");
    return serve::MakeStoreSource(store);
  }
  serve::UpstreamOptions options;
  options.url_template = extras.upstream;
  options.rate = ParseReal("--upstream-rate", extras.upstream_rate, 0, 1e6);
  options.retries =
      static_cast<int>(ParseInteger("--upstream-retries", extras.upstream_retries, 0, 100));
  options.user_agent = extras.user_agent;
  // Comes after the numbers are parsed, so a bad rate or retry count leaves no new directory
  // behind.
  MakeDirectories(store);
  try {
    return serve::MakeUpstreamSource(store, options);
  } catch (const std::invalid_argument& e) {
    throw UsageError(std::string("--upstream: ") + e.what());
  }
}

std::shared_ptr<const serve::TileSource> WithFaults(std::shared_ptr<const serve::TileSource> source,
                                                    const ServeExtras& extras) {
  serve::FaultOptions faults;
  // An hour at most: a test server, not a tarpit.
  faults.latency_ms = static_cast<int>(ParseInteger("--latency", extras.latency, 0, 3'600'000));
  faults.jitter_ms = static_cast<int>(ParseInteger("--jitter", extras.jitter, 0, 3'600'000));
  faults.fail_rate = ParseReal("--fail-rate", extras.fail_rate, 0, 1);
  // Each entry is parsed separately and kept in command-line order; the first bad one ends the
  // command.
  for (const std::string& text : extras.statuses) {
    try {
      faults.statuses.push_back(serve::ParseStatusShare(text));
    } catch (const std::invalid_argument& e) {
      throw UsageError(std::string("--status: ") + e.what());
    }
  }
  // Tested after all parsing, so bad values are reported even when no fault results; the source
  // then goes back unwrapped.
  if (!faults.Any()) return source;
  try {
    return serve::MakeFaultySource(std::move(source), faults);
  } catch (const std::invalid_argument& e) {
    // Each option has passed its own parse by now, so the message names both.
    throw UsageError(std::string("--fail-rate, --status: ") + e.what());
  }
}

}  // namespace quilt::tool
