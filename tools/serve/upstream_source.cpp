#include "serve/upstream_source.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "core/limits.h"
#include "core/tile_format.h"
#include "core/tile_store.h"
#include "fetcher/tile_fetcher.h"
#include "fetcher/url_template.h"
#include "platform/file.h"

namespace quilt::serve {
namespace {

// One upstream fetch that every request for the tile waits on.
struct Flight {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  tool::Outcome outcome = tool::Outcome::kBroken;
  long status = 0;
  std::string reason;  // a TLS failure's
};

// The label of an upstream failure in the metrics.
const char* FailureClass(tool::Outcome outcome) {
  switch (outcome) {
    case tool::Outcome::kNotFound:
      return "not_found";
    case tool::Outcome::kOther4xx:
      return "other_4xx";
    case tool::Outcome::kServerError:
      return "server_error";
    case tool::Outcome::kUnreachable:
      return "unreachable";
    case tool::Outcome::kTimeout:
      return "timeout";
    case tool::Outcome::kBroken:
      return "broken";
    case tool::Outcome::kTls:
      return "tls";
    case tool::Outcome::kBadSignature:
      return "bad_signature";
    case tool::Outcome::kTooLarge:
      return "too_large";
    case tool::Outcome::kNotStored:
      return "not_stored";
    default:
      return "other";
  }
}

class UpstreamSource : public TileSource {
 public:
  UpstreamSource(const std::string& root, UpstreamOptions options)
      : root_(root),
        store_(MakeStoreSource(root)),
        url_(options.url_template, {}),
        limiter_(options.rate),
        agent_(options.user_agent.empty() ? tool::DefaultUserAgent() : options.user_agent),
        tls_(std::move(options.tls)),
        metrics_(std::move(options.metrics)) {
    policy_.retries = options.retries;
    policy_.rate = options.rate > 0 ? &limiter_ : nullptr;
  }

  std::optional<TileBody> Get(const TileRequest& request) const override {
    return Answer(request).tile;
  }

  bool MayBlock() const override { return true; }

  // A stored tile is at hand; a missing one means a fetch.
  std::optional<SourceReply> TryAnswer(const TileRequest& request) const override {
    SourceReply reply;
    if ((reply.tile = store_->Get(request))) return reply;
    return std::nullopt;
  }

  SourceReply Answer(const TileRequest& request) const override {
    SourceReply reply;
    if ((reply.tile = store_->Get(request))) return reply;
    const TileId& tile = request.tile;
    const std::string path =
        core::TilePath(root_, tile.zoom, tile.name, core::ExtensionOfKind(request.kind));
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard lock(flights_mutex_);
      auto& slot = flights_[path];
      if (!slot) {
        slot = std::make_shared<Flight>();
        leader = true;
      }
      flight = slot;
    }
    if (leader) {
      // The tile may have arrived between the look-up and the flight's start.
      if ((reply.tile = store_->Get(request))) {
        Finish(*flight, tool::Outcome::kDownloaded, 0, {});
        std::lock_guard lock(flights_mutex_);
        flights_.erase(path);
        return reply;
      }
      Fetch(tile, *flight);
      std::lock_guard lock(flights_mutex_);
      flights_.erase(path);
    } else {
      if (metrics_) metrics_->CountCoalescedWait();
      std::unique_lock lock(flight->mutex);
      flight->done_signal.wait(lock, [&] { return flight->done; });
    }
    if (flight->outcome == tool::Outcome::kDownloaded && (reply.tile = store_->Get(request)))
      return reply;
    // The stored tile can't be read back: its file is not a plain one.
    const tool::Outcome outcome =
        flight->outcome == tool::Outcome::kDownloaded ? tool::Outcome::kNotStored : flight->outcome;
    // Each fetch's failure once, by the request that made it.
    if (metrics_ && leader) metrics_->CountUpstreamFailure(FailureClass(outcome));
    reply.status = 502;
    reply.reason = std::string("upstream: ") + tool::OutcomeName(outcome);
    if (flight->status != 0 && tool::StatusSaysWhy(outcome))
      reply.reason += " (" + std::to_string(flight->status) + ")";
    if (!flight->reason.empty()) reply.reason += " (" + flight->reason + ")";
    return reply;
  }

  // The upstream's extent is unknown: every zoom level a tile name holds.
  std::optional<Extent> Coverage(TileKind) const override {
    Extent extent;
    extent.max_zoom = core::kMaxTileZoom;
    return extent;
  }

 private:
  void Fetch(const TileId& tile, Flight& flight) const {
    const core::TileIndex index{static_cast<int32_t>(tile.column), static_cast<int32_t>(tile.row),
                                tile.zoom};
    std::unique_ptr<tool::TileFetcher> fetcher = TakeFetcher();
    tool::Outcome outcome = tool::Outcome::kBroken;
    long status = 0;
    std::string reason;
    if (metrics_) metrics_->CountUpstreamRequest();
    if (fetcher != nullptr) {
      auto result = fetcher->Get(url_.Expand(index, 0), policy_);
      outcome = result.outcome;
      status = result.status;
      reason = std::move(result.reason);
      // Stored under the extension of its bytes: a tile of the other kind
      // is kept, and this request then has none to answer.
      const std::string_view extension =
          core::ExtensionInLayout(core::StoreLayout::kQuilt, core::FormatOfTile(fetcher->Body()));
      if (outcome == tool::Outcome::kDownloaded && extension.empty()) {
        outcome = tool::Outcome::kBadSignature;
      } else if (outcome == tool::Outcome::kDownloaded) {
        const std::string folder = core::ZoomFolder(root_, tile.zoom);
        if (!platform::DirectoryExists(folder)) platform::CreateDirectory(folder);
        if (!tool::StoreTile(core::TilePath(root_, tile.zoom, tile.name, extension),
                             fetcher->Body()))
          outcome = tool::Outcome::kNotStored;
      }
      GiveBack(std::move(fetcher));
    }
    Finish(flight, outcome, status, std::move(reason));
  }

  static void Finish(Flight& flight, tool::Outcome outcome, long status, std::string reason) {
    std::lock_guard lock(flight.mutex);
    flight.outcome = outcome;
    flight.status = status;
    flight.reason = std::move(reason);
    flight.done = true;
    flight.done_signal.notify_all();
  }

  // Sessions are kept for reuse, so the upstream connections stay alive.
  std::unique_ptr<tool::TileFetcher> TakeFetcher() const {
    {
      std::lock_guard lock(pool_mutex_);
      if (!pool_.empty()) {
        auto fetcher = std::move(pool_.back());
        pool_.pop_back();
        return fetcher;
      }
    }
    return tool::TileFetcher::Open(agent_, tls_);
  }
  void GiveBack(std::unique_ptr<tool::TileFetcher> fetcher) const {
    std::lock_guard lock(pool_mutex_);
    pool_.push_back(std::move(fetcher));
  }

  std::string root_;
  std::unique_ptr<TileSource> store_;
  tool::UrlTemplate url_;
  mutable tool::RateLimiter limiter_;
  std::string agent_;
  platform::http::Tls tls_;
  std::shared_ptr<Metrics> metrics_;
  tool::FetchPolicy policy_;
  mutable std::mutex flights_mutex_;
  mutable std::map<std::string, std::shared_ptr<Flight>> flights_;
  mutable std::mutex pool_mutex_;
  mutable std::vector<std::unique_ptr<tool::TileFetcher>> pool_;
};

}  // namespace

std::unique_ptr<TileSource> MakeUpstreamSource(const std::string& root, UpstreamOptions options) {
  return std::make_unique<UpstreamSource>(root, std::move(options));
}

}  // namespace quilt::serve
