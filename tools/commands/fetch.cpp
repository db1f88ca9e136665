// quilt fetch: every tile of a region over a range of zoom levels, or of a
// tile list, into a tile store; from the library's tile servers or from any
// server through a URL template, over one or more kept-alive sessions.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/arguments.h"
#include "cli/clock.h"
#include "cli/errors.h"
#include "cli/files.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/store_layout.h"
#include "commands/commands.h"
#include "commands/region_options.h"
#include "commands/tls_options.h"
#include "core/limits.h"
#include "core/text.h"
#include "core/tile_format.h"
#include "core/tile_freshness.h"
#include "core/tile_request.h"
#include "core/tile_store.h"
#include "core/web_numbering.h"
#include "fetcher/tile_fetcher.h"
#include "fetcher/tile_list.h"
#include "fetcher/url_template.h"
#include "platform/fetch_outcome.h"
#include "platform/file.h"
#include "platform/freshness.h"
#include "quilt/quilt.h"

namespace quilt::tool {
namespace {

// The session-handle variable, closed when it goes out of scope.
class LibrarySession {
 public:
  // The handle starts null and is handed to the library by address, so one object serves a job's
  // whole series of calls.
  LibrarySession() = default;
  ~LibrarySession() { _CloseHTTP(&session_); }
  // A copy would hold the same handle, and the two destructors would close it twice.
  LibrarySession(const LibrarySession&) = delete;
  LibrarySession& operator=(const LibrarySession&) = delete;
  // Overloaded so that &session yields the address of the handle, which is what the library's
  // exports take, and not the address of this wrapper.
  quilt_session** operator&() { return &session_; }

 private:
  quilt_session* session_ = nullptr;
};

// Number options are kept as text and turned into numbers in RunFetch, so defaults and typed
// values pass the same range checks. The parser fills everything except refresh_cutoff.
struct FetchArgs {
  std::string store;
  std::vector<std::string> bbox;
  std::vector<std::string> bounds;
  std::vector<std::string> tiles;
  std::string tiles_from;
  RegionArgs region;
  std::string zoom = "0";
  std::string kind = "satellite";
  // kind has a default, so its value alone can't show whether the user asked for it. Only an
  // explicit --kind leads to a warning about tiles of the other format.
  bool kind_given = false;  // --kind was on the command line
  std::string layout;
  std::string proxy;
  bool force = false;
  std::string version = "1";
  bool quiet = false;
  std::string url;
  std::vector<std::string> subdomains;
  std::string user_agent;
  TlsArgs tls;
  std::string jobs = "1";
  std::string rate = "0";
  std::string retries = "3";
  std::string failed_file;
  bool dry_run = false;
  std::string shard;
  std::string refresh_older_than;
  std::string refresh_before;
  std::string now;
  // Set from the two above: tiles fetched before it are asked for again.
  std::optional<int64_t> refresh_cutoff;
};

// The most jobs, each a thread with its own session and connection.
constexpr int64_t kMaxJobs = 1024;

// Turns the one region option given into a list of tiles that the jobs index into. A tile list
// brings its own zoom levels; the other forms are spread over --zoom.
TilePlan PlanTiles(const FetchArgs& a) {
  // Each test adds 0 or 1, so the sum is the number of region options given: none and two are
  // refused alike.
  const int regions = !a.bbox.empty() + !a.bounds.empty() + !a.tiles.empty() +
                      !a.tiles_from.empty() + !a.region.file.empty();
  if (regions != 1)
    throw UsageError("give one of --bbox, --bounds, --tiles, --tiles-from or --region");
  const std::optional<RegionCover> region = RegionOf(a.region);
  // Returns before --zoom is parsed, because each line of the list names its own level.
  if (!a.tiles_from.empty()) {
    try {
      return TilePlan::OfTiles(ReadTileList(a.tiles_from, kMaxZ));
    } catch (const std::runtime_error& e) {
      throw Failure(e.what());
    }
  }
  const ZoomRange zooms = ParseZoomRange(a.zoom, kMaxZ);
  // Column and row numbers mean another place at each level, so a range of levels makes no sense
  // with them.
  if (!a.tiles.empty() && zooms.first != zooms.last)
    throw UsageError("--tiles names tiles of one z");
  if (region) {
    std::vector<core::TileRun> runs;
    // The cover is asked level by level, in the web's z, and the runs are appended from the
    // coarsest level to the finest.
    for (int z = zooms.first; z <= zooms.last; ++z) {
      const std::vector<core::TileRun> level = region->cover.Runs(z, region->buffer);
      runs.insert(runs.end(), level.begin(), level.end());
    }
    return TilePlan::OfRuns(runs);
  }
  // The plan counts in Quilt's zoom levels, z + 1.
  std::vector<std::pair<int32_t, TileRect>> rects;
  if (!a.tiles.empty()) {
    // ParseTiles takes the web's z while the plan takes Quilt's: for --zoom 3 the rectangle is
    // stored under 4.
    rects.emplace_back(zooms.first + 1, ParseTiles(a.tiles, zooms.first));
    return TilePlan::OfRects(std::move(rects));
  }
  // Exactly one of the two is set here, as the other kinds of region have returned already.
  const LngLatBox box = !a.bbox.empty() ? ParseBbox(a.bbox) : ParseBounds(a.bounds);
  for (int z = zooms.first; z <= zooms.last; ++z)
    for (const TileRect& rect : core::TilesOfBox(box, z)) rects.emplace_back(z + 1, rect);
  return TilePlan::OfRects(std::move(rects));
}

// What every job adds its tiles to.
struct Tally {
  // Indexed by the value of Outcome. The counters are atomic, so jobs update them and the progress
  // loop reads them without the mutex, which guards the strings and the failed list.
  std::atomic<int64_t> counts[kOutcomes] = {};
  std::atomic<int64_t> done{0};
  std::mutex mutex;
  std::string example[kOutcomes];                        // one URL (or tile) per failure class
  // The index is kept because jobs finish out of order; RunFetch sorts by it to bring the lines
  // back into the order of the plan.
  std::vector<std::pair<uint64_t, std::string>> failed;  // list index, line
  std::atomic<int64_t> other_kind{0};                    // stored, but not of --kind
  std::atomic<int64_t> kept_stale{0};                    // asked again, failed: the old tile stands
  std::string other_kind_example;

  void OtherKind(const std::string& url, core::TileFormat format) {
    // The increment returns the old value, so exactly one caller sees 0 and goes on to write the
    // example; the others only count.
    if (other_kind++ > 0) return;
    std::lock_guard lock(mutex);
    other_kind_example = url + " (" + std::string(core::FormatWord(format)) + ")";
  }

  // `reason` says more than the class (a TLS failure's); empty when nothing.
  void Add(uint64_t index, const core::TileIndex& tile, Outcome outcome, const std::string& url,
           long status, const std::string& reason = "") {
    // Each index a job takes from the plan must end in one call of Add, since the progress loop
    // waits for done to reach the total.
    ++counts[static_cast<int>(outcome)];
    ++done;
    // Successes stop here and never take the mutex; only failures need the text and the list.
    if (!IsFailure(outcome)) return;
    std::string detail;
    // For a failure whose status explains it, 404 gives " (404)"; a reason, if there is one,
    // follows in brackets of its own.
    if (status != 0 && StatusSaysWhy(outcome)) detail = " (" + std::to_string(status) + ")";
    if (!reason.empty()) detail += " (" + reason + ")";
    std::string why = OutcomeName(outcome) + detail;
    if (!url.empty()) why += " " + url;
    std::lock_guard lock(mutex);
    std::string& first = example[static_cast<int>(outcome)];
    // Only the first failure of a class is kept as its example. Where no URL is known, the tile's
    // own list line stands in for it.
    if (first.empty()) first = url.empty() ? TileListLine(tile, "") : url + detail;
    failed.emplace_back(index, TileListLine(tile, why));
  }
};

// Fetches tiles of the list by the shared index `next` until it runs out or
// Ctrl-C; one per job.
class Job {
 public:
  // Virtual because RunFetch owns the jobs as unique_ptr<Job> and deletes them through this base.
  virtual ~Job() = default;
  virtual void Run(const TilePlan& list, std::atomic<uint64_t>& next, Tally& tally) = 0;
};

// Through a URL template over platform/'s session.
class TemplateJob : public Job {
 public:
  // Arguments, template and TLS settings are held by reference and must outlive the job; RunFetch
  // keeps them until the threads are joined. The policy is copied, but its limiter pointer is the
  // one that all jobs share.
  TemplateJob(const FetchArgs& a, const UrlTemplate& url, const platform::http::Tls& tls,
              FetchPolicy policy)
      : args_(a), url_(url), tls_(tls), policy_(policy) {}

  // Takes one index at a time: skips a tile that is present and fresh, requests it otherwise, then
  // stores the body or renews the old file. Each job opens its own fetcher, so no session is
  // shared between threads.
  void Run(const TilePlan& list, std::atomic<uint64_t>& next, Tally& tally) override {
    const auto fetcher = TileFetcher::Open(AgentOf(args_), tls_);
    const core::StoreLayout layout = NamedLayout(args_.layout);
    const core::TileFormat kind_format = core::FormatOfKind(
        args_.kind == "satellite" ? core::TileKind::kSatellite : core::TileKind::kMap);
    // The interrupt is tested before an index is taken, so a stopped job leaves no tile claimed
    // but unrecorded. next++ is atomic and gives each index to one job; at the end each job draws
    // one index past the list and leaves.
    for (uint64_t i; !Interrupted() && (i = next++) < list.Size();) {
      const core::TileIndex tile = list.At(i);
      // A stale tile is asked for again with its validators.
      std::string stored, conditional;
      // With --force stored stays empty, so the request carries no condition and no older file is
      // looked for. Otherwise it holds the path of the tile already there.
      if (!args_.force && !(stored = PresentPath(layout, tile)).empty()) {
        const std::optional<int64_t> fetched = platform::ModifiedSeconds(stored);
        // Without a cutoff any stored tile counts as present. With a cutoff of 1000, a file time
        // of 1000 is fresh and 999 is stale; a time that can't be read also leads to a new
        // request.
        if (!args_.refresh_cutoff || (fetched && *fetched >= *args_.refresh_cutoff)) {
          tally.Add(i, tile, Outcome::kPresent, "", 0);
          continue;
        }
        // A stored file without validators still gets a conditional header built from its time
        // alone.
        conditional = core::ConditionalHeader(
            platform::ReadValidators(stored).value_or(core::TileValidators{}), fetched.value_or(0));
      }
      const std::string url = url_.Expand(tile, i);
      // Without a session each tile is still booked as failed, so the counts stay complete and the
      // progress loop can end.
      if (fetcher == nullptr) {
        tally.Add(i, tile, Outcome::kBroken, url, 0);
        continue;
      }
      TileFetcher::Result result = fetcher->Get(url, policy_, conditional);
      // Taken after the request, so that time spent on retries and waiting doesn't make the tile
      // look older than its answer.
      const int64_t now = NowOf(args_.now);
      if (result.outcome == Outcome::kNotModified) {
        // The bytes stand; their time is renewed, and validators the 304
        // sent replace the old ones.
        const core::TileValidators kept = core::RenewedValidators(
            platform::ReadValidators(stored).value_or(core::TileValidators{}),
            fetcher->Validators());
        // If the renewed time can't be saved, the tile would look stale again next time, so this
        // is reported as a failure although the bytes are unharmed.
        if (!KeepFreshness(stored, now, kept)) result.outcome = Outcome::kNotStored;
      }
      if (result.outcome == Outcome::kDownloaded) {
        // Stored under the extension of its bytes, whatever --kind said.
        const core::TileFormat format = core::FormatOfTile(fetcher->Body());
        const std::string_view extension = core::ExtensionInLayout(layout, format);
        // No extension means that this layout has no place for the format, as with WebP in Quilt's
        // own layout. The download then counts as a failure and nothing is written.
        if (extension.empty()) {
          result.outcome = Outcome::kBadSignature;
          result.reason = std::string(core::FormatWord(format)) + ", which a " +
                          std::string(core::LayoutName(layout)) + " store doesn't hold";
        } else {
          if (args_.kind_given && format != kind_format) tally.OtherKind(url, format);
          MakeDirectories(core::TileFolder(layout, args_.store, tile));
          const std::string path = core::TilePath(layout, args_.store, tile, extension);
          // The order protects the old tile: freshness is recorded only after the new file is
          // stored, and the old file is removed only after both succeeded. When a stored JPEG
          // comes back as PNG the paths differ, and the JPEG goes so that it can't be found in
          // place of the new tile.
          if (!StoreTile(path, fetcher->Body()) || !KeepFreshness(path, now, fetcher->Validators()))
            result.outcome = Outcome::kNotStored;
          else if (!stored.empty() && stored != path)
            platform::RemoveFile(stored);  // the tile came back in another format
        }
      }
      // Here stored is set only for a stale tile, as a fresh one has left the loop and --force
      // never looks. The old tile is still in place, which the summary reports separately.
      if (!stored.empty() && IsFailure(result.outcome)) ++tally.kept_stale;
      tally.Add(i, tile, result.outcome, url, result.status, result.reason);
    }
  }

  // The file of the tile in any format its layout takes; empty when the
  // store lacks it.
  std::string PresentPath(core::StoreLayout layout, const core::TileIndex& tile) const {
    // The first file found wins, in the order JPEG, PNG, WebP; formats the layout doesn't take are
    // passed over.
    for (const core::TileFormat format :
         {core::TileFormat::kJpeg, core::TileFormat::kPng, core::TileFormat::kWebp}) {
      const std::string_view extension = core::ExtensionInLayout(layout, format);
      if (extension.empty()) continue;
      std::string path = core::TilePath(layout, args_.store, tile, extension);
      if (platform::FileExists(path)) return path;
    }
    return {};
  }

  // Static so that RunFetch can try to open a session with the same agent before any job exists.
  static std::string AgentOf(const FetchArgs& a) {
    return a.user_agent.empty() ? DefaultUserAgent() : a.user_agent;
  }

 private:
  const FetchArgs& args_;
  const UrlTemplate& url_;
  const platform::http::Tls& tls_;
  FetchPolicy policy_;
};

// Through the library's exports and its tile servers, as a host would.
class LibraryJob : public Job {
 public:
  // rate may be null, which means no limit; otherwise it points to the limiter shared by all jobs.
  LibraryJob(const FetchArgs& a, std::string proxy, int32_t version, RateLimiter* rate)
      : args_(a), proxy_(std::move(proxy)), version_(version), rate_(rate) {}

  // Leaves the check for a stored tile to the library, which gets the store's path and the force
  // flag and tells the result by its return value.
  void Run(const TilePlan& list, std::atomic<uint64_t>& next, Tally& tally) override {
    LibrarySession session;
    const bool satellite = args_.kind == "satellite";
    for (uint64_t i; !Interrupted() && (i = next++) < list.Size();) {
      const core::TileIndex t = list.At(i);
      // A false return means that the wait was cut short. The index has been taken already, so it
      // is booked as stopped before the job leaves; otherwise the tile would be missing from the
      // counts and the failed list.
      if (rate_ != nullptr && !rate_->Wait(InterruptFlag())) {
        tally.Add(i, t, Outcome::kStopped, "", 0);
        break;
      }
      // The index spreads the requests over the four tile servers; its low
      // bits are all the library looks at.
      const auto server = static_cast<int32_t>(static_cast<uint32_t>(i));
      const int32_t result =
          satellite
              ? _GetBlockImageFromHTTPEX(&session, t.column, t.row, t.zoom, args_.store.c_str(),
                                         version_, args_.force, 1, proxy_.c_str(), server)
              : _GetBlockMapFromHTTPEX(&session, t.column, t.row, t.zoom, args_.store.c_str(),
                                       version_, args_.force, 1, proxy_.c_str(), server);
      // Negative is a failure, 1 means the tile was in the store already, and other values count
      // as a download.
      if (result >= 0) {
        tally.Add(i, t, result == 1 ? Outcome::kPresent : Outcome::kDownloaded, "", 0);
        continue;
      }
      // The export tells no reason: the same request once more names it.
      const core::TileKind kind = satellite ? core::TileKind::kSatellite : core::TileKind::kMap;
      // Built with the same server number, version and tile as the failed call, so the probe asks
      // the same address.
      const std::string url = core::TileRequestUrl(kind, core::BuiltServerAddress(kind, server),
                                                   t.column, t.row, t.zoom, version_);
      const platform::http::Classified why = platform::http::ProbeLibraryFetch(url, proxy_);
      tally.Add(i, t, why.outcome, url, why.status, why.reason);
    }
  }

 private:
  const FetchArgs& args_;
  std::string proxy_;
  int32_t version_;
  RateLimiter* rate_;
};

// The plan counts in Quilt's zoom levels, so 1 is taken off to print the web's z.
void PrintDryRun(const TilePlan& list) {
  uint64_t total = 0;
  for (const auto& [zoom, count] : list.PerZoom()) {
    std::printf("z %-6d%llu tiles\n", zoom - 1, static_cast<unsigned long long>(count));
    total += count;
  }
  std::printf("total   %llu tiles\n", static_cast<unsigned long long>(total));
}

// Checks all options first, then prepares the folders, runs the jobs and reports. The arguments
// are not const because the cutoff worked out here is stored in them for the jobs to read.
int RunFetch(FetchArgs& a) {
  a.refresh_cutoff = CutoffOf("--refresh-older-than", a.refresh_older_than, "--refresh-before",
                              a.refresh_before, NowOf(a.now));
  // The library's jobs never look at the cutoff, so without --url these options would silently do
  // nothing.
  if (a.refresh_cutoff && a.url.empty())
    throw UsageError("--refresh-older-than and --refresh-before go with --url");
  if (a.refresh_cutoff && a.force) throw UsageError("--force fetches every tile: no --refresh-*");
  TilePlan list = PlanTiles(a);
  if (!a.shard.empty()) {
    try {
      // Cut before the dry run and the folders, so both see this shard's tiles only. getenv
      // returns null when the variable is not set, and ParseShard is handed that as it is.
      list.Cut(ParseShard(a.shard, std::getenv("JOB_COMPLETION_INDEX")));
    } catch (const std::invalid_argument& e) {
      throw UsageError(std::string("--shard: ") + e.what());
    }
  }
  // The limits also make the narrowing casts sound: the largest value, 1024, fits an int.
  const auto jobs = static_cast<int>(ParseInteger("--jobs", a.jobs, 1, kMaxJobs));
  const double rate = ParseReal("--rate", a.rate, 0, 1e6);
  const auto retries = static_cast<int>(ParseInteger("--retries", a.retries, 0, 100));
  const auto version =
      static_cast<int32_t>(ParseInteger("--version", a.version, INT32_MIN, INT32_MAX));
  // Stays null for the library's servers. The code below tests this pointer to tell the two ways
  // of fetching apart.
  std::unique_ptr<UrlTemplate> url;
  if (!a.url.empty()) {
    try {
      url = std::make_unique<UrlTemplate>(a.url, a.subdomains);
    } catch (const std::invalid_argument& e) {
      throw UsageError(std::string("--url: ") + e.what());
    }
    // Options that only one way of fetching would obey are refused in the other, so none is
    // ignored without a word.
    if (!a.proxy.empty()) throw UsageError("--proxy goes with the library's servers, not --url");
  } else if (!a.subdomains.empty() || !a.user_agent.empty() || AnyTlsOption(a.tls)) {
    throw UsageError("--subdomains, --user-agent, --cacert and --insecure go with --url");
  } else if (NamedLayout(a.layout) != core::StoreLayout::kQuilt) {
    throw UsageError("--layout xyz and tms go with --url (the library writes Quilt's layout)");
  }
  if (!a.failed_file.empty()) RefuseFolder(a.failed_file);
  // Comes after the option checks but before anything is created, so a dry run still reports wrong
  // options and leaves the disk alone.
  if (a.dry_run) {
    PrintDryRun(list);
    return 0;
  }
  platform::http::Tls tls;
  if (url) {
    tls = TlsOf(a.tls);
    // A trial session, dropped at once. It turns a bad TLS setup into one clear error, before any
    // folder is made, where the jobs would otherwise book every tile as broken.
    if (TileFetcher::Open(TemplateJob::AgentOf(a), tls) == nullptr)
      throw Failure(AnyTlsOption(a.tls)
                        ? "cannot set up an HTTP session with --cacert or --insecure here"
                        : "cannot set up an HTTP session");
  }

  // The library's session makes only the zoom folder of the call that
  // creates it, and a template fetch writes straight into them, so the
  // folders of every level are made here.
  MakeDirectories(a.store);
  const core::StoreLayout layout = NamedLayout(a.layout);
  for (const int32_t z : list.Zooms()) {
    // XYZ and TMS trees have their column folders made per tile.
    const std::string folder = core::ZoomFolder(layout, a.store, z);
    MakeDirectories(folder);
    // A fetch killed while it replaced a tile may have left its new file
    // under a temporary name; the builder must never take it for a tile.
    platform::RemoveStaleTemporaries(folder);
    // In XYZ and TMS trees the tiles lie one level deeper, in column folders, so those are swept
    // too. The entries "." and ".." are skipped, or the sweep would go over the folder itself and
    // its parent.
    if (layout != core::StoreLayout::kQuilt)
      for (const platform::DirectoryEntry& column : platform::ListDirectory(folder))
        if (column.is_directory && column.name != "." && column.name != "..")
          platform::RemoveStaleTemporaries(core::JoinPath(folder, column.name));
  }

  // Must exist before the threads start, since they poll the interrupt state, and stays until this
  // function returns.
  const InterruptGuard interrupt_guard;
  // One limiter serves all jobs: --rate 10 with four jobs means ten requests a second together. A
  // rate of 0 leaves policy.rate null, and no job waits.
  RateLimiter limiter(rate);
  FetchPolicy policy;
  policy.retries = retries;
  policy.rate = rate > 0 ? &limiter : nullptr;
  policy.stop = InterruptFlag();
  const std::string proxy = ProxyString(a.proxy);

  const uint64_t total = list.Size();
  Tally tally;
  std::atomic<uint64_t> next{0};
  {
    // Declared before the threads because they hold plain pointers to these jobs. The block ends
    // after the join, so jobs and their sessions are gone before the report is printed.
    std::vector<std::unique_ptr<Job>> job_list;
    for (int j = 0; j < jobs; ++j) {
      if (url)
        job_list.push_back(std::make_unique<TemplateJob>(a, *url, tls, policy));
      else
        job_list.push_back(std::make_unique<LibraryJob>(a, proxy, version, policy.rate));
    }
    std::vector<std::thread> threads;
    // Each thread gets its own copy of the pointer, while job_list keeps ownership. list, next and
    // tally are shared by reference.
    for (auto& job : job_list)
      threads.emplace_back([&, job = job.get()] { job->Run(list, next, tally); });
    Progress progress("fetch", static_cast<int64_t>(total), "tiles");
    // Redrawn from here, so the jobs never wait on the terminal.
    while (tally.done < static_cast<int64_t>(total) && !Interrupted()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!a.quiet) progress.Update(tally.done);
    }
    for (auto& thread : threads) thread.join();
    // The loop can end between two redraws, so the last state is drawn once more after the join.
    if (!a.quiet) progress.Update(tally.done);
  }

  // From here on the threads have been joined, so the counters and strings of the tally no longer
  // change and need no lock.
  const auto count = [&](Outcome o) {
    return static_cast<long long>(tally.counts[static_cast<int>(o)]);
  };
  int64_t failed = 0;
  for (int o = 0; o < kOutcomes; ++o)
    if (IsFailure(static_cast<Outcome>(o))) failed += tally.counts[o];
  // Only a run with a cutoff sends conditional requests, so the count of tiles not modified
  // appears in this form alone.
  if (a.refresh_cutoff) {
    std::printf("%llu tiles: %lld fresh, %lld not modified, %lld downloaded, %lld failed\n",
                static_cast<unsigned long long>(total), count(Outcome::kPresent),
                count(Outcome::kNotModified), count(Outcome::kDownloaded),
                static_cast<long long>(failed));
    if (tally.kept_stale > 0)
      std::printf("  %lld stale tiles kept after a failure\n",
                  static_cast<long long>(tally.kept_stale.load()));
  } else {
    std::printf("%llu tiles: %lld present, %lld downloaded, %lld failed\n",
                static_cast<unsigned long long>(total), count(Outcome::kPresent),
                count(Outcome::kDownloaded), static_cast<long long>(failed));
  }
  // Printed twice on purpose: as part of the summary on stdout, and as a warning on stderr that is
  // still seen when stdout is redirected.
  if (tally.other_kind > 0) {
    std::printf("  %lld not of --kind %s, stored by their bytes, e.g. %s\n",
                static_cast<long long>(tally.other_kind.load()), a.kind.c_str(),
                tally.other_kind_example.c_str());
    std::fprintf(stderr, "quilt: warning: %lld tiles are not of --kind %s (e.g. %s)\n",
                 static_cast<long long>(tally.other_kind.load()), a.kind.c_str(),
                 tally.other_kind_example.c_str());
  }
  for (int o = 0; o < kOutcomes; ++o) {
    const auto outcome = static_cast<Outcome>(o);
    if (!IsFailure(outcome) || tally.counts[o] == 0) continue;
    std::printf("  %lld %s, e.g. %s\n", count(outcome), OutcomeName(outcome),
                tally.example[o].c_str());
  }
  if (!a.failed_file.empty()) {
    // Pairs compare by index first, and no index occurs twice, so this restores the order of the
    // plan whichever job finished first.
    std::sort(tally.failed.begin(), tally.failed.end());
    std::string text;
    for (const auto& [index, line] : tally.failed) text += line + "\n";
    const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
    // Written even when nothing failed, so an empty file takes the place of an earlier list. It
    // also comes before the interrupt check, so a run that was cut short still leaves its list.
    if (!platform::ReplaceFileAtomically(a.failed_file, {bytes, text.size()}))
      throw Failure(a.failed_file + ": cannot write the list of failed tiles");
  }
  // An interrupt decides the exit code even when tiles have failed as well.
  if (Interrupted()) {
    std::fprintf(stderr, "quilt: fetch interrupted after %lld of %llu tiles\n",
                 static_cast<long long>(tally.done.load()), static_cast<unsigned long long>(total));
    return InterruptedExitCode();
  }
  return failed > 0 ? 1 : 0;
}

}  // namespace

void AddFetch(CLI::App& app, Action& action) {
  CLI::App* sub = app.add_subcommand(
      "fetch", "Fetch every tile of a region over a range of zoom levels into a tile store");
  sub->footer(
      "Zoom levels are the web's z, from 0 (one tile for the world); x from the west, y from\n"
      "the north. URL templates (--url) take {z} {x} {y}, {-y} (y from the south, as TMS),\n"
      "{q} (the quadkey), {name} (the tile name, z + 1 letters), {zoom} (Quilt's zoom level,\n"
      "z + 1, for servers that count so) and {s} (the --subdomains in turn). A tile counts\n"
      "only with a 2xx status and a JPEG, PNG or WebP body (stored under the extension of\n"
      "its bytes; WebP only in --layout xyz or tms). Connect failures, timeouts, 5xx and 429\n"
      "are retried with exponential backoff and jitter, honouring Retry-After.\n"
      "https:// servers must show a certificate the system's authorities (or --cacert's)\n"
      "sign for their name; one that doesn't fails its tiles as \"tls\", not retried.\n"
      "Tile lists (--failed, --tiles-from): one tile a line, Z X Y or a tile name; anything\n"
      "after # is a comment. A tile's file keeps its fetch time as its modification time and\n"
      "the server's ETag and Last-Modified in the user.quilt.validators attribute; --refresh-*\n"
      "asks again with If-None-Match or If-Modified-Since: a 304 renews the time, a new tile\n"
      "replaces the old in one step, a failure leaves the old tile in place.");
  auto args = std::make_shared<FetchArgs>();
  sub->add_option("-s,--store", args->store, "Tile store root (made when missing)")
      ->required()
      ->type_name("DIR");
  // The four numbers may come as one argument split at the commas; any other count is refused by
  // the parser.
  sub->add_option("-b,--bbox", args->bbox, "Region: two corners, in degrees")
      ->delimiter(',')
      ->expected(4)
      ->type_name("LAT1,LON1,LAT2,LON2");
  sub->add_option("--bounds", args->bounds,
                  "Region in degrees; west east of east crosses the antimeridian")
      ->delimiter(',')
      ->expected(4)
      ->type_name("W,S,E,N");
  sub->add_option("-t,--tiles", args->tiles, "Region: the tiles X1..X2, Y1..Y2 of one z")
      ->delimiter(',')
      ->expected(4)
      ->type_name("X1,Y1,X2,Y2");
  sub->add_option("--tiles-from", args->tiles_from, "Fetch the tiles a tile list names")
      ->type_name("FILE");
  AddRegionOptions(*sub, args->region,
                   "Region: the tiles a GeoJSON, WKT or other vector file's polygons meet");
  sub->add_option("-z,--zoom", args->zoom, "The web's z (from 0) or a range of them")
      ->capture_default_str()
      ->type_name("Z|FIRST-LAST");
  // The each() callback runs only for a value on the command line, so the default "satellite"
  // leaves kind_given false.
  sub->add_option("-k,--kind", args->kind,
                  "satellite (JPEG) or map (PNG) tiles; --url tiles are stored by their bytes")
      ->capture_default_str()
      ->type_name("KIND")
      ->check(CLI::IsMember({"satellite", "map"}))
      ->each([args](const std::string&) { args->kind_given = true; });
  AddLayoutOption(*sub, args->layout, "The store's layout with --url (default quilt)");
  sub->add_option("-p,--proxy", args->proxy, "HTTP proxy host:port[:user:password]")
      ->type_name("PROXY");
  sub->add_flag("-f,--force", args->force, "Download tiles already in the store again");
  sub->add_option("-v,--version", args->version, "Satellite version in the requests")
      ->capture_default_str()
      ->type_name("N");
  sub->add_flag("-q,--quiet", args->quiet, "No progress display");
  sub->add_option("-u,--url", args->url, "Fetch from this URL template instead")
      ->type_name("TEMPLATE");
  sub->add_option("--subdomains", args->subdomains, "Values of {s}, e.g. a,b,c")
      ->delimiter(',')
      ->type_name("S,...");
  sub->add_option("--user-agent", args->user_agent,
                  "User-Agent of --url requests (default quilt/VERSION)");
  AddTlsOptions(*sub, args->tls, "https:// --url servers");
  sub->add_option("-j,--jobs", args->jobs, "Parallel sessions")
      ->capture_default_str()
      ->type_name("N");
  sub->add_option("--rate", args->rate, "Requests per second across all jobs (0: no limit)")
      ->capture_default_str()
      ->type_name("PER_SECOND");
  sub->add_option("--retries", args->retries, "Further attempts after a retryable failure")
      ->capture_default_str()
      ->type_name("N");
  sub->add_option("--failed", args->failed_file, "Write the failed tiles to this tile list")
      ->type_name("FILE");
  sub->add_flag("-n,--dry-run", args->dry_run, "Print the tiles per z and stop");
  sub->add_option("--shard", args->shard,
                  "Fetch part I of N disjoint parts of the tiles; a bare N takes I from "
                  "JOB_COMPLETION_INDEX + 1")
      ->type_name("I/N|N");
  sub->add_option("--refresh-older-than", args->refresh_older_than,
                  "Ask again, with its validators, for each tile fetched longer ago")
      ->type_name("SPAN");
  sub->add_option("--refresh-before", args->refresh_before,
                  "Ask again for each tile fetched before this moment (UTC)")
      ->type_name("DATE");
  AddNowOption(*sub, args->now);
  // Both lambdas hold the shared pointer, so the arguments last until the action runs, and
  // RunFetch can still write its cutoff into them.
  sub->callback([&action, args] { action = [args] { return RunFetch(*args); }; });
}

}  // namespace quilt::tool
