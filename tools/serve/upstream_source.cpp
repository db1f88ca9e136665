/*
 * Answers tile requests from a local store and fills or renews that store from an upstream. Get
 * and Answer may wait for the network, while TryAnswer gives up when they would have to. A tile
 * found in the store is judged by its age; a missing or too old one is fetched by the request that
 * creates its Flight, and later requests join that Flight. Fetch writes to the store and finishes
 * the Flight, after which each request reads the store itself, so a Flight carries an outcome and
 * no bytes. Slightly stale tiles go to a background thread that uses the same flights.
 */
#include "serve/upstream_source.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/limits.h"
#include "core/tile_format.h"
#include "core/tile_freshness.h"
#include "core/tile_store.h"
#include "fetcher/tile_fetcher.h"
#include "fetcher/url_template.h"
#include "platform/file.h"
#include "platform/freshness.h"

namespace quilt::serve {
namespace {

// One upstream fetch that every request for the tile waits on.
struct Flight {
  // Guards the fields below until done is set. Nothing writes them afterwards, which is why Answer
  // reads them without the lock once its fetch or wait is over.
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

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A stored tile's file and what it keeps of its fetch.
struct Stored {
  std::string path;
  int64_t fetched = 0;
  core::TileValidators validators;
};

// How a stored tile stands against its lifetime.
enum class Standing {
  kFresh,
  kRefreshBehind,  // stale within stale-while-revalidate: answered, then refreshed
  kRefreshNow,     // stale beyond it: asked for again before the answer
};

// The drain at the end of RefreshBehind takes flights_mutex_ while it holds queue_mutex_, so code
// holding flights_mutex_ must not take queue_mutex_, or the two could deadlock. The object must
// stay where it was built, since policy_ points at limiter_ and stopping_flag_.
class UpstreamSource : public TileSource {
 public:
  UpstreamSource(const std::string& root, UpstreamOptions options)
      : root_(root),
        store_(MakeStoreSource(root)),
        url_(options.url_template, {}),
        limiter_(options.rate),
        agent_(options.user_agent.empty() ? tool::DefaultUserAgent() : options.user_agent),
        tls_(std::move(options.tls)),
        metrics_(std::move(options.metrics)),
        max_age_(options.max_age),
        stale_while_revalidate_(options.stale_while_revalidate),
        stale_if_error_(options.stale_if_error) {
    policy_.retries = options.retries;
    policy_.rate = options.rate > 0 ? &limiter_ : nullptr;
    policy_.stop = &stopping_flag_;
    // Judge gives kRefreshBehind only for a window above 0, so without one nothing is queued and
    // no thread is needed.
    if (max_age_ >= 0 && stale_while_revalidate_ > 0)
      refresher_ = std::thread([this] { RefreshBehind(); });
  }

  ~UpstreamSource() override {
    {
      // Set under the mutex so that the refresher can't test its wait condition, miss the change
      // and sleep through the notification.
      std::lock_guard lock(queue_mutex_);
      stopping_ = true;
    }
    stopping_flag_ = true;  // a refresh behind waits no more retries
    queue_signal_.notify_all();
    if (refresher_.joinable()) refresher_.join();
  }

  std::optional<TileBody> Get(const TileRequest& request) const override {
    return Answer(request).tile;
  }

  bool MayBlock() const override { return true; }

  // A stored tile is at hand unless it must be asked for again first.
  std::optional<SourceReply> TryAnswer(const TileRequest& request) const override {
    SourceReply reply;
    if (!(reply.tile = store_->Get(request))) return std::nullopt;
    if (max_age_ < 0) return reply;
    const std::optional<Stored> stored = Look(request);
    if (!stored) return reply;
    const Standing standing = Judge(*stored);
    if (standing == Standing::kRefreshNow) return std::nullopt;
    Decorate(*reply.tile, *stored, standing != Standing::kFresh);
    if (standing == Standing::kRefreshBehind) Schedule(request, *stored);
    return reply;
  }

  SourceReply Answer(const TileRequest& request) const override {
    SourceReply reply;
    // Stays empty for a missing tile. When set past the block below, it marks a stale one, which
    // makes the fetch conditional and may stand in for a failure.
    std::optional<Stored> stored;
    if ((reply.tile = store_->Get(request))) {
      if (max_age_ < 0 || !(stored = Look(request))) return reply;
      const Standing standing = Judge(*stored);
      if (standing != Standing::kRefreshNow) {
        Decorate(*reply.tile, *stored, standing != Standing::kFresh);
        if (standing == Standing::kRefreshBehind) Schedule(request, *stored);
        return reply;
      }
    }
    const TileId& tile = request.tile;
    const std::string path = PathOf(request);
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard lock(flights_mutex_);
      // A new path gets an empty slot, so the first request to see it becomes the leader. The
      // local shared_ptr keeps the flight alive for waiters after the slot is erased.
      auto& slot = flights_[path];
      if (!slot) {
        slot = std::make_shared<Flight>();
        leader = true;
      }
      flight = slot;
    }
    if (leader) {
      // The tile may have arrived, or been renewed, between the look-up and
      // the flight's start.
      const std::optional<Stored> now_stored = stored ? Look(request) : std::nullopt;
      // An earlier leader may have stored the tile and erased its flight just before this one was
      // made. A tile that was missing need only exist now; a stale one must have become fresh.
      if ((!stored || (now_stored && Judge(*now_stored) == Standing::kFresh)) &&
          (reply.tile = store_->Get(request))) {
        // Others may have joined already and wait without a time limit, so the flight must be
        // finished even though nothing was fetched.
        Finish(*flight, tool::Outcome::kDownloaded, 0, {});
        std::lock_guard lock(flights_mutex_);
        flights_.erase(path);
        if (now_stored) Decorate(*reply.tile, *now_stored, false);
        return reply;
      }
      // Runs with no lock held, so other tiles go on meanwhile. The flight is erased after a
      // failure too, so the next request tries the upstream again.
      Fetch(tile, *flight, stored ? &*stored : nullptr);
      std::lock_guard lock(flights_mutex_);
      flights_.erase(path);
    } else {
      if (metrics_) metrics_->CountCoalescedWait();
      std::unique_lock lock(flight->mutex);
      flight->done_signal.wait(lock, [&] { return flight->done; });
    }
    const bool had = flight->outcome == tool::Outcome::kDownloaded ||
                     flight->outcome == tool::Outcome::kNotModified;
    // This read can miss after a good download: bytes of the other kind are saved under their own
    // extension, and the request then ends as kNotStored.
    if (had && (reply.tile = store_->Get(request))) {
      if (max_age_ >= 0)
        if (const std::optional<Stored> renewed = Look(request))
          Decorate(*reply.tile, *renewed, false);
      return reply;
    }
    // The stored tile can't be read back: its file is not a plain one.
    const tool::Outcome outcome = had ? tool::Outcome::kNotStored : flight->outcome;
    // Each fetch's failure once, by the request that made it.
    if (metrics_ && leader) metrics_->CountUpstreamFailure(FailureClass(outcome));
    // A stale tile is better than none while the upstream fails.
    if (stored && StaleIfError(*stored) && (reply.tile = store_->Get(request))) {
      Decorate(*reply.tile, *stored, true);
      return reply;
    }
    reply.tile.reset();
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
  std::string PathOf(const TileRequest& request) const {
    return core::TilePath(root_, request.tile.zoom, request.tile.name,
                          core::ExtensionOfKind(request.kind));
  }

  std::optional<Stored> Look(const TileRequest& request) const {
    Stored stored;
    stored.path = PathOf(request);
    // The file's modification time serves as the fetch time, so anything that touches a tile's
    // file changes its age.
    const std::optional<int64_t> fetched = platform::ModifiedSeconds(stored.path);
    if (!fetched) return std::nullopt;
    stored.fetched = *fetched;
    stored.validators = platform::ReadValidators(stored.path).value_or(core::TileValidators{});
    return stored;
  }

  // Seconds since the upstream made it: the Age it sent, and our time since.
  static int64_t AgeOf(const Stored& stored, int64_t now) {
    // Both parts are held at 0 or more, so a clock set back can't give a negative age. A tile
    // fetched at 1000 with an Age of 30 is 130 seconds old at 1100.
    return std::max<int64_t>(0, now - stored.fetched) + std::max<int64_t>(0, stored.validators.age);
  }
  int64_t LifetimeOf(const Stored& stored) const {
    return core::FreshLifetime(stored.validators).value_or(max_age_);
  }

  Standing Judge(const Stored& stored) const {
    // With a lifetime of 100 and a window of 50, ages up to 99 are fresh, 100 to 149 are refreshed
    // behind, and from 150 on the refresh comes first.
    const int64_t age = AgeOf(stored, SystemNow()), lifetime = LifetimeOf(stored);
    if (age < lifetime) return Standing::kFresh;
    if (age < lifetime + stale_while_revalidate_) return Standing::kRefreshBehind;
    return Standing::kRefreshNow;
  }

  bool StaleIfError(const Stored& stored) const {
    // Counted from the end of the lifetime, not of the stale-while-revalidate window: a lifetime
    // of 100 and a stale_if_error_ of 600 allow ages up to 699.
    return stale_if_error_ < 0 || AgeOf(stored, SystemNow()) < LifetimeOf(stored) + stale_if_error_;
  }

  void Decorate(TileBody& body, const Stored& stored, bool stale) const {
    body.cache_control = stored.validators.cache_control;
    body.age = AgeOf(stored, SystemNow());
    body.stale = stale;
  }

  // Queues a refresh behind, unless one for the tile is under way.
  void Schedule(const TileRequest& request, const Stored& stored) const {
    // The flight is registered before the refresh is queued, so a second stale answer finds the
    // slot taken and queues nothing, while a request that has to wait joins this refresh.
    auto flight = std::make_shared<Flight>();
    {
      std::lock_guard lock(flights_mutex_);
      auto& slot = flights_[stored.path];
      if (slot) return;
      slot = flight;
    }
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(Behind{request.tile, stored, std::move(flight)});
    }
    queue_signal_.notify_one();
  }

  // Body of refresher_: one refresh at a time, oldest first. stopping_ is tested before the queue
  // is used, so at shutdown the remaining entries are drained below instead of fetched.
  void RefreshBehind() const {
    for (;;) {
      Behind next;
      {
        std::unique_lock lock(queue_mutex_);
        queue_signal_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      Fetch(next.tile, *next.flight, &next.stored);
      std::lock_guard lock(flights_mutex_);
      flights_.erase(next.stored.path);
    }
    // Requests waiting on refreshes never run are let go; they answer the stale tile.
    std::lock_guard lock(queue_mutex_);
    for (Behind& left : queue_) {
      Finish(*left.flight, tool::Outcome::kStopped, 0, {});
      std::lock_guard flights_lock(flights_mutex_);
      flights_.erase(left.stored.path);
    }
    queue_.clear();
  }

  // Fetches the tile, or asks again for the `stored` one with its validators.
  void Fetch(const TileId& tile, Flight& flight, const Stored* stored) const {
    const core::TileIndex index{static_cast<int32_t>(tile.column), static_cast<int32_t>(tile.row),
                                tile.zoom};
    // A null fetcher leaves the outcome at kBroken, and the flight is still finished at the end.
    std::unique_ptr<tool::TileFetcher> fetcher = TakeFetcher();
    tool::Outcome outcome = tool::Outcome::kBroken;
    long status = 0;
    std::string reason;
    if (metrics_) metrics_->CountUpstreamRequest();
    if (fetcher != nullptr) {
      const std::string conditional =
          stored ? core::ConditionalHeader(stored->validators, stored->fetched) : std::string();
      auto result = fetcher->Get(url_.Expand(index, 0), policy_, conditional);
      outcome = result.outcome;
      status = result.status;
      reason = std::move(result.reason);
      // Stored under the extension of its bytes: a tile of the other kind
      // is kept, and this request then has none to answer.
      const std::string_view extension =
          core::ExtensionInLayout(core::StoreLayout::kQuilt, core::FormatOfTile(fetcher->Body()));
      // The bytes on disk stay; the time and merged validators are renewed, which restarts the
      // age. If that fails, the fetch counts as not stored.
      if (outcome == tool::Outcome::kNotModified) {
        if (!tool::KeepFreshness(
                stored->path, SystemNow(),
                core::RenewedValidators(stored->validators, fetcher->Validators())))
          outcome = tool::Outcome::kNotStored;
      } else if (outcome == tool::Outcome::kDownloaded && extension.empty()) {
        // The bytes have no tile extension, as with an HTML page sent in place of a tile. Nothing
        // is written, so a tile stored earlier survives.
        outcome = tool::Outcome::kBadSignature;
      } else if (outcome == tool::Outcome::kDownloaded) {
        const std::string folder = core::ZoomFolder(root_, tile.zoom);
        if (!platform::DirectoryExists(folder)) platform::CreateDirectory(folder);
        const std::string path = core::TilePath(root_, tile.zoom, tile.name, extension);
        // The bytes go first because Look takes the fetch time from the file itself, and writing
        // them later would replace the time kept by KeepFreshness.
        if (!tool::StoreTile(path, fetcher->Body()))
          outcome = tool::Outcome::kNotStored;
        else
          tool::KeepFreshness(path, SystemNow(), fetcher->Validators());
      }
      // Given back only after the last use of its body and validators, as another thread may take
      // it at once.
      GiveBack(std::move(fetcher));
    }
    Finish(flight, outcome, status, std::move(reason));
  }

  // Called once for each flight, by its leader, the refresher or the shutdown drain. The result
  // and done change under one lock, so a woken request sees them together.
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
    // Reached only when no idle fetcher is left, so the pool grows to the largest number of
    // fetches that ran at once and is not trimmed.
    return tool::TileFetcher::Open(agent_, tls_);
  }
  void GiveBack(std::unique_ptr<tool::TileFetcher> fetcher) const {
    std::lock_guard lock(pool_mutex_);
    pool_.push_back(std::move(fetcher));
  }

  // A refresh queued behind an answer.
  struct Behind {
    TileId tile;
    Stored stored;
    std::shared_ptr<Flight> flight;
  };

  std::string root_;
  std::unique_ptr<TileSource> store_;
  tool::UrlTemplate url_;
  mutable tool::RateLimiter limiter_;
  std::string agent_;
  platform::http::Tls tls_;
  std::shared_ptr<Metrics> metrics_;
  tool::FetchPolicy policy_;
  int64_t max_age_, stale_while_revalidate_, stale_if_error_;
  mutable std::mutex flights_mutex_;
  mutable std::map<std::string, std::shared_ptr<Flight>> flights_;
  mutable std::mutex pool_mutex_;
  mutable std::vector<std::unique_ptr<tool::TileFetcher>> pool_;
  mutable std::mutex queue_mutex_;
  mutable std::condition_variable queue_signal_;
  mutable std::deque<Behind> queue_;
  bool stopping_ = false;  // under queue_mutex_
  // Atomic because a fetch under way reads it through policy_ without queue_mutex_, whereas
  // stopping_ serves the refresher's wait.
  std::atomic<bool> stopping_flag_{false};
  std::thread refresher_;  // last, so it starts once everything above is made
};

}  // namespace

// The template is parsed before refresher_ starts, so a throw for a bad one leaves no thread
// running.
std::unique_ptr<TileSource> MakeUpstreamSource(const std::string& root, UpstreamOptions options) {
  return std::make_unique<UpstreamSource>(root, std::move(options));
}

}  // namespace quilt::serve
