// quilt serve: the tile server the library's fetch talks to.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/errors.h"
#include "cli/files.h"
#include "cli/store_layout.h"
#include "commands/commands.h"
#include "commands/raster_options.h"
#include "commands/tls_options.h"
#include "core/limits.h"
#include "core/store_walk.h"
#include "core/tile_freshness.h"
#include "platform/file.h"
#include "quilt/quilt_config.h"
#include "remote/range_file.h"
#include "serve/access_log.h"
#include "serve/faults.h"
#include "serve/http.h"
#include "serve/metrics.h"
#include "serve/pmtiles_source.h"
#include "serve/reloadable_source.h"
#include "serve/remote_source.h"
#include "serve/server.h"
#include "serve/synthetic_tile.h"
#include "serve/systemd.h"
#include "serve/transcode.h"
#include "serve/upstream_source.h"

namespace quilt::tool {
namespace {

// Where tiles come from and how the answers behave: the caching proxy
// (--upstream) and injected latency and failures, apart from the server's
// own options.
struct ServeExtras {
  // Numbers and spans stay text here. StoreSource and WithFaults parse them, so that a bad one
  // ends in a UsageError that names its option.
  std::string upstream;
  std::string upstream_rate = "0";
  std::string upstream_retries = "3";
  // Empty means not given, which StoreSource tells apart from a span of zero.
  std::string upstream_max_age, stale_while_revalidate, stale_if_error;
  std::string user_agent;
  TlsArgs tls;
  std::string latency = "0";
  std::string jitter = "0";
  std::string fail_rate = "0";
  std::vector<std::string> statuses;
};

// The options keep references into extras, so it must live until the command line is parsed.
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
  sub->add_option("--upstream-max-age", extras.upstream_max_age,
                  "Ask the upstream again, with the tile's validators, for a stored tile older "
                  "than this (where the upstream's Cache-Control gives no max-age)")
      ->type_name("SPAN");
  sub->add_option("--stale-while-revalidate", extras.stale_while_revalidate,
                  "With --upstream-max-age: answer a tile stale by up to this at once and "
                  "refresh it behind")
      ->type_name("SPAN");
  sub->add_option("--stale-if-error", extras.stale_if_error,
                  "With --upstream-max-age: answer a tile stale by up to this when the upstream "
                  "fails (default: however stale)")
      ->type_name("SPAN");
  sub->add_option("--user-agent", extras.user_agent,
                  "User-Agent of upstream requests (default quilt/VERSION)");
  AddTlsOptions(*sub, extras.tls, "https:// --upstream servers and archives");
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

std::shared_ptr<const serve::TileSource> StoreSource(
    const std::string& store, const std::string& layout_option, const ServeExtras& extras,
    const std::shared_ptr<serve::Metrics>& metrics) {
  // Without an upstream the store must exist and is only examined; with one it is created if need
  // be and filled by the requests. Both ways run again at each reload, so a store's layout is
  // looked up anew.
  if (extras.upstream.empty()) {
    if (!platform::DirectoryExists(store)) throw Failure(store + ": no such tile store");
    const core::StoreLayout layout = ReadLayout(store, layout_option);
    // A store of files none of which is a tile would answer nothing but 404.
    FilesMet met;
    // The walk stops at the first tile, so a large store costs little here. Only a store without
    // any is walked to its end, and met then holds what was found instead.
    core::WalkStore(layout, store, StoreListing(false), core::kMinZoom, core::kMaxTileZoom,
                    [&](const core::WalkedFile& file) {
                      met.Add(file);
                      return met.tiles() == 0;  // one tile is enough
                    });
    met.RefuseWithoutTiles(store, layout);
    return serve::MakeStoreSource(store, layout);
  }
  // The upstream's tiles are stored in Quilt's layout.
  if (NamedLayout(layout_option) != core::StoreLayout::kQuilt ||
      core::DetectLayout(store, StoreListing(false)).layout == core::StoreLayout::kXyz)
    throw UsageError("--upstream caches into a store of Quilt's layout");
  // Nothing is created on disk until these options have been parsed, so a mistyped number leaves
  // no empty store behind.
  serve::UpstreamOptions options;
  options.url_template = extras.upstream;
  options.rate = ParseReal("--upstream-rate", extras.upstream_rate, 0, 1e6);
  options.retries =
      static_cast<int>(ParseInteger("--upstream-retries", extras.upstream_retries, 0, 100));
  options.user_agent = extras.user_agent;
  options.tls = TlsOf(extras.tls);
  options.metrics = metrics;
  // Gives -1 for an option that wasn't given, which keeps it apart from a span of 0 seconds; "90s"
  // gives 90.
  const auto span = [](const std::string& option, const std::string& text) -> int64_t {
    if (text.empty()) return -1;
    const auto seconds = core::ParseSpan(text);
    if (!seconds) throw UsageError(option + ": not a span of time (30d, 12h, 90s): " + text);
    return *seconds;
  };
  options.max_age = span("--upstream-max-age", extras.upstream_max_age);
  // Not given means 0 here: no stale tile is answered while its refresh runs behind.
  options.stale_while_revalidate =
      std::max<int64_t>(0, span("--stale-while-revalidate", extras.stale_while_revalidate));
  // Keeps the -1 of an option not given, since its default is no limit rather than none at all.
  options.stale_if_error = span("--stale-if-error", extras.stale_if_error);
  // A max_age below 0 says that --upstream-max-age is missing. No stored tile goes stale by age
  // option then, so the two spans would have nothing to apply to.
  if (options.max_age < 0 &&
      (!extras.stale_while_revalidate.empty() || !extras.stale_if_error.empty()))
    throw UsageError("--stale-while-revalidate and --stale-if-error go with --upstream-max-age");
  MakeDirectories(store);
  try {
    return serve::MakeUpstreamSource(store, options);
  } catch (const std::invalid_argument& e) {
    throw UsageError(std::string("--upstream: ") + e.what());
  }
}

std::shared_ptr<const serve::TileSource> WithFaults(std::shared_ptr<const serve::TileSource> source,
                                                    const ServeExtras& extras) {
  // Each value is checked even if it changes nothing, so a bad --jitter is refused without a
  // --latency.
  serve::FaultOptions faults;
  // An hour at most: a test server, not a tarpit.
  faults.latency_ms = static_cast<int>(ParseInteger("--latency", extras.latency, 0, 3'600'000));
  faults.jitter_ms = static_cast<int>(ParseInteger("--jitter", extras.jitter, 0, 3'600'000));
  faults.fail_rate = ParseReal("--fail-rate", extras.fail_rate, 0, 1);
  for (const std::string& text : extras.statuses) {
    try {
      // Takes one CODE:P[:RETRY_AFTER]: 429:0.05:1 answers a twentieth of the tile requests with
      // 429 and a Retry-After of 1.
      faults.statuses.push_back(serve::ParseStatusShare(text));
    } catch (const std::invalid_argument& e) {
      throw UsageError(std::string("--status: ") + e.what());
    }
  }
  // Without faults the source goes back as it came, with no layer around it.
  if (!faults.Any()) return source;
  try {
    return serve::MakeFaultySource(std::move(source), faults);
  } catch (const std::invalid_argument& e) {
    throw UsageError(std::string("--fail-rate, --status: ") + e.what());
  }
}

// What the command line sets, before any check across options. RunServe requires exactly one of
// store, cache, pmtiles, raster and synthetic.
struct ServeArgs {
  std::string store;
  std::string layout;
  std::string cache;
  std::string pmtiles;
  std::string raster;
  RasterArgs raster_options;
  bool synthetic = false;
  std::vector<std::string> listen;
  // -1 means not given; 0 can't mean that, as it asks for a free port.
  int port = -1;
  bool log = false;
  std::string access_log;
  std::string access_log_format = "combined";
  bool metrics = false;
  std::vector<std::string> metrics_listen;
  int max_age = 3600;
  std::string cors = "*";
  bool no_cors = false;
  std::string public_url;
  // 0 leaves the number to the server, one per processor.
  int threads = 0;
  int slow_threads = 64;
  int slow_queue = 1024;
  int slow_deadline_ms = 30000;
  std::string tls_cert;
  std::string tls_key;
  std::string transcode;
  serve::TranscodeOptions transcode_options;
  ServeExtras extras;
};

// Each connection holds a descriptor; take the most the system allows.
void RaiseDescriptorLimit() {
  // Moves only the soft limit, up to the hard one, which needs no privilege. If a call fails, the
  // server goes on with the limit it has.
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Tiles cut from a raster on request: JPEG for satellite, PNG for map requests.
class RasterTiles final : public serve::TileSource {
 public:
  // Takes over the raster, which is closed when a reload lets go of this source and its last user
  // is done.
  explicit RasterTiles(std::unique_ptr<raster::RasterSource> raster) : raster_(std::move(raster)) {}

  // Passes on the tile alone: a raster that can't be read and a place without a tile both give
  // nothing here. Answer keeps them apart by its status.
  std::optional<serve::TileBody> Get(const serve::TileRequest& request) const override {
    return Answer(request).tile;
  }

  serve::SourceReply Answer(const serve::TileRequest& request) const override {
    return Cut(request, raster::kTileSize);
  }

  // The raster cut at 512 pixels, rather than composed from four tiles.
  serve::SourceReply AnswerDouble(const serve::TileRequest& request) const override {
    return Cut(request, raster::kLargeTileSize);
  }

  // Cutting a tile reads and warps the raster: a coarse one without
  // overviews takes long.
  bool MayBlock() const override { return true; }

  // Every zoom level is cut; the viewer's deepest is one past the raster's own.
  std::optional<serve::Extent> Coverage(serve::TileKind) const override {
    // The kind isn't looked at, as satellite and map tiles are cut from the same raster and cover
    // the same area.
    const raster::RasterSource::Footprint f = raster_->OnMap();
    serve::Extent extent;
    extent.max_zoom = std::min(raster_->NativeZoom() + 1, core::kMaxTileZoom);
    extent.west = f.west;
    extent.north = f.north;
    extent.east = f.east;
    extent.south = f.south;
    return extent;
  }

 private:
  // Ends in one of three ways: a reply with a tile, one without a tile where the raster gives
  // none, or status 500 when reading throws. Answer and AnswerDouble differ only in the size they
  // pass.
  serve::SourceReply Cut(const serve::TileRequest& request, int size) const {
    const bool satellite = request.kind == serve::TileKind::kSatellite;
    std::optional<std::string> bytes;
    serve::SourceReply reply;
    // A raster that fails to read (replaced or damaged under the server)
    // fails that tile, not the server: an exception would end the process.
    // The client learns that the server failed; the log says how.
    try {
      bytes = raster_->Tile(request.tile.zoom, request.tile.column, request.tile.row,
                            satellite ? raster::Format::kJpeg : raster::Format::kPng, size);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quilt serve: %s\n", e.what());
      reply.status = 500;
      reply.reason = "the raster can't be read";
      return reply;
    }
    // The reply goes back as constructed, with neither tile nor error.
    if (!bytes) return reply;
    serve::TileBody body;
    body.content_type = satellite ? "image/jpeg" : "image/png";
    // The same raster and options cut the same bytes, so a hash of them
    // is a strong tag that changes whenever they do.
    body.etag = serve::ContentEtag('r', *bytes);
    // Moved only after the tag is computed, as the hash needs the bytes that the move takes away.
    body.bytes = std::move(*bytes);
    reply.tile = std::move(body);
    return reply;
  }

  std::unique_ptr<raster::RasterSource> raster_;
};

// The distinct host:port of the build's tile-server addresses.
std::vector<serve::Endpoint> DefaultEndpoints() {
  const char* addresses[] = {QUILT_SATELLITE_SERVER_0, QUILT_SATELLITE_SERVER_1,
                             QUILT_SATELLITE_SERVER_2, QUILT_SATELLITE_SERVER_3,
                             QUILT_MAP_SERVER_0,       QUILT_MAP_SERVER_1,
                             QUILT_MAP_SERVER_2,       QUILT_MAP_SERVER_3};
  std::vector<serve::Endpoint> endpoints;
  // Only tells repeats; the vector keeps the order of the list above. Addresses that differ just
  // in host or just in port are both kept, while a repeated pair would have the server bind one
  // address twice.
  std::set<std::pair<std::string, int>> seen;
  for (const char* address : addresses) {
    serve::Endpoint endpoint = serve::ParseEndpoint(address);
    if (seen.insert({endpoint.host, endpoint.port}).second) endpoints.push_back(endpoint);
  }
  return endpoints;
}

// Why `path` can't be read now; empty when it can.
std::string Unreadable(const std::string& path, bool folder) {
  // Looks at the path as it is now, so the answer can change between calls while the server runs.
  if (folder ? !platform::DirectoryExists(path) : !platform::FileExists(path))
    return path + ": no such " + (folder ? "folder" : "file");
  // A folder needs the execute bit to be entered, besides the read bit to be listed.
  if (::access(path.c_str(), folder ? R_OK | X_OK : R_OK) != 0) return path + ": not readable";
  return {};
}

// The source the arguments name, as a source opened anew on SIGHUP.
std::shared_ptr<serve::ReloadableSource> ReloadableOf(
    const ServeArgs& a, const std::shared_ptr<serve::Metrics>& metrics) {
  using Source = std::shared_ptr<const serve::TileSource>;
  // Each branch hands over a name, a function that opens the source and a check that says why it
  // can't be read. The functions hold copies of what they need, as they are called again long
  // after this one has returned.
  if (!a.raster.empty()) {
    const std::string path = a.raster;
    // Parsed once, outside the opener, so a bad option is a usage error at the start and can't
    // turn up at a reload.
    const raster::Options options = RasterOptions(a.raster_options);
    // GDAL's virtual paths (/vsicurl/...) are no file to look at.
    const bool local = path.rfind("/vsi", 0) != 0;
    return std::make_shared<serve::ReloadableSource>(
        "raster",
        [path, options]() -> Source {
          return std::make_shared<RasterTiles>(OpenRaster(path, options));
        },
        [path, local] { return local ? Unreadable(path, false) : std::string(); });
  }
  if (!a.store.empty()) {
    const std::string root = a.store;
    const std::string layout = a.layout;
    // The whole set is copied, because the opener parses the upstream options each time it runs.
    const ServeExtras extras = a.extras;
    // The name goes into the reload messages and the reload counter, so it says which of the two
    // ways the store is used.
    return std::make_shared<serve::ReloadableSource>(
        extras.upstream.empty() ? "store" : "upstream",
        [root, layout, extras, metrics] { return StoreSource(root, layout, extras, metrics); },
        [root] { return Unreadable(root, true); });
  }
  if (!a.cache.empty() || !a.pmtiles.empty()) {
    // RunServe lets only one of the two through, so the other is empty.
    const std::string path = a.cache.empty() ? a.pmtiles : a.cache;
    const bool named = !a.pmtiles.empty();
    // There is no local file to look at for a URL, so the check at the end reports nothing for it.
    const bool remote = tool::remote::IsUrl(path);
    // Stays an empty function without metrics; otherwise it holds a share of them, so the counter
    // outlives any source that calls it.
    std::function<void()> reloaded;
    if (metrics) reloaded = [metrics] { metrics->CountCacheReload(); };
    const ServeExtras extras = a.extras;
    return std::make_shared<serve::ReloadableSource>(
        named ? "pmtiles" : "cache",
        [path, reloaded, named, remote, extras]() -> Source {
          // The opening functions throw std::runtime_error; it becomes a Failure, the type in
          // which the tool reports what went wrong with a file.
          try {
            // --cache takes an archive too, known by its first bytes.
            const bool archive = named || serve::IsPmtilesFile(path);
            // User agent and TLS options matter only over the network, so a local path is opened
            // without them.
            if (remote) {
              tool::remote::RangeOptions options;
              options.user_agent = extras.user_agent;
              options.tls = TlsOf(extras.tls);
              if (archive) return serve::MakeRemotePmtilesSource(path, options, {}, reloaded);
              return serve::MakeRemoteCacheSource(path, options, {}, reloaded);
            }
            if (archive) return serve::MakePmtilesSource(path, {}, reloaded);
            return serve::MakeCacheSource(path, {}, reloaded);
          } catch (const std::runtime_error& e) {
            throw Failure(e.what());
          }
        },
        [path, remote] { return remote ? std::string() : Unreadable(path, false); });
  }
  // Reached when no path was given, which RunServe allows only with --synthetic. Nothing on disk
  // can go missing, so there is no check.
  return std::make_shared<serve::ReloadableSource>(
      "synthetic", []() -> Source { return serve::MakeSyntheticSource(); }, nullptr);
}

// What the service manager is told before a reload: its clock with it.
std::string ReloadingState() {
  // The service manager uses the monotonic time to tell this reload from earlier messages. In
  // microseconds, 5 s and 250000000 ns make 5250000; the cast comes first so that the product is
  // taken in 64 bits.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return "RELOADING=1\nMONOTONIC_USEC=" +
         std::to_string(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

// SIGHUP: every source opened anew (one that fails keeps serving what it
// had), and the access log reopened where its path is now.
void Reload(serve::ReloadableSource& source, const std::string& what, serve::Metrics* metrics,
            serve::TileServer& server, const std::shared_ptr<serve::AccessLog>& log) {
  // Comes first, so that the service manager knows of the reload while the source is being opened;
  // the READY=1 at the end closes it, after a failure too, since the server still answers.
  serve::NotifyServiceManager(ReloadingState());
  // An empty text means success. Any other is the reason, counted and printed below.
  const std::string error = source.Reload();
  // Null unless metrics were asked for.
  if (metrics) metrics->CountSourceReload(source.name(), error.empty());
  if (log) {
    // What was answered before the signal goes to the file it was meant for.
    server.FlushAccessLog();
    // A log that can't be reopened is reported and doesn't stop the reload.
    const std::string log_error = log->Reopen();
    if (!log_error.empty())
      std::fprintf(stderr, "quilt serve: reopening the access log failed: %s\n", log_error.c_str());
  }
  // Last: once it is said, the reload is done.
  if (error.empty()) {
    std::fprintf(stderr, "quilt serve: reloaded %s %s\n", source.name().c_str(), what.c_str());
  } else {
    std::fprintf(stderr, "quilt serve: reloading %s %s failed, serving its last good state: %s\n",
                 source.name().c_str(), what.c_str(), error.c_str());
  }
  std::fflush(stderr);
  serve::NotifyServiceManager("READY=1");
}

// Checks the arguments, builds the source and the server's options, then starts the server and
// waits for signals on this thread. The source is layered from the inside out: the reloadable one,
// injected faults, transcoding. A reload acts on the innermost, so the server keeps the same outer
// source throughout. Bad arguments and a failed start leave by an exception; a stop signal gives
// 0.
int RunServe(const ServeArgs& a) {
  // Each term is 0 or 1, so the sum is the number of sources named.
  const int sources =
      !a.store.empty() + !a.cache.empty() + !a.pmtiles.empty() + !a.raster.empty() + a.synthetic;
  if (sources != 1)
    throw UsageError("give one of --store, --cache, --pmtiles, --raster or --synthetic");
  if (a.raster.empty() && (!a.raster_options.bounds.empty()))
    throw UsageError("--bounds places a --raster");
  if (!a.extras.upstream.empty() && a.store.empty())
    throw UsageError("--upstream caches into --store");
  // At most one of the two paths is set at this point, so joining them gives the one that is, or
  // an empty text.
  if (a.extras.upstream.empty() && !tool::remote::IsUrl(a.cache + a.pmtiles) &&
      AnyTlsOption(a.extras.tls))
    throw UsageError("--cacert and --insecure go with --upstream or an https:// archive");
  if (a.log && !a.access_log.empty()) throw UsageError("--log is --access-log -: give one");

  // Sockets a service manager passed: those named "metrics" serve the
  // metrics page, the others tiles.
  std::vector<int> passed, passed_metrics;
  for (const serve::PassedSocket& socket : serve::TakePassedSockets())
    (socket.name == "metrics" ? passed_metrics : passed).push_back(socket.fd);

  serve::ServeOptions options;
  // Any of three things asks for metrics: the flag, an address of their own or a passed socket
  // named for them. Otherwise the pointer stays null, and the users of it here test for that.
  if (a.metrics || !a.metrics_listen.empty() || !passed_metrics.empty())
    options.metrics = std::make_shared<serve::Metrics>();
  // Kept under its own name, since Reload needs it after source has been wrapped.
  const std::shared_ptr<serve::ReloadableSource> reloadable = ReloadableOf(a, options.metrics);
  // The path as the reload messages show it.
  const std::string what = !a.raster.empty()    ? a.raster
                           : !a.store.empty()   ? a.store
                           : !a.cache.empty()   ? a.cache
                           : !a.pmtiles.empty() ? a.pmtiles
                                                : std::string("tiles");
  std::shared_ptr<const serve::TileSource> source = WithFaults(reloadable, a.extras);
  if (!a.transcode.empty()) {
    // A copy, as the arguments are const and the format still has to be filled in from its name.
    serve::TranscodeOptions transcode = a.transcode_options;
    // The option accepts only webp and avif, which is why the result is used without a test.
    transcode.format = *serve::TranscodeFormatOfName(a.transcode);
    options.transcode_type = serve::ContentTypeOf(transcode.format);
    source = serve::MakeTranscodingSource(std::move(source), transcode);
  }

  // --log is short for the path "-"; giving both was refused above.
  const std::string log_path = a.log ? "-" : a.access_log;
  if (!log_path.empty()) {
    const auto format = a.access_log_format == "json" ? serve::AccessLogFormat::kJson
                                                      : serve::AccessLogFormat::kCombined;
    try {
      options.access_log = std::make_shared<serve::AccessLog>(log_path, format);
    } catch (const std::runtime_error& e) {
      throw Failure(std::string("--access-log: ") + e.what());
    }
  }
  options.max_age = a.max_age;
  // An empty cors sends no fields. With the default * neither branch sets anything, and the
  // default of ServeOptions stands.
  if (a.no_cors) {
    options.cors.clear();
  } else if (a.cors != "*") {
    const auto origin = serve::ParseBaseUrl(a.cors, false);
    if (!origin)
      throw UsageError("--cors: \"" + a.cors + "\" is not * or an origin like https://host[:port]");
    options.cors = *origin;
  }
  if (!a.public_url.empty()) {
    const auto url = serve::ParseBaseUrl(a.public_url, true);
    if (!url)
      throw UsageError("--public-url: \"" + a.public_url +
                       "\" is not an http:// or https:// URL without query");
    options.public_url = *url;
  }
  options.threads = a.threads;
  options.slow_threads = a.slow_threads;
  options.slow_queue = a.slow_queue;
  options.slow_deadline_ms = a.slow_deadline_ms;
  options.leaflet_dir = QUILT_LEAFLET_DIR;
  // True when just one of the two is given. With neither, the server speaks plain HTTP.
  if (a.tls_cert.empty() != a.tls_key.empty())
    throw UsageError("--tls-cert and --tls-key go together");
  options.tls_cert = a.tls_cert;
  options.tls_key = a.tls_key;
  options.listen_fds = passed;
  options.metrics_fds = passed_metrics;
  // Before the server opens its sockets, so the higher limit holds from the first connection.
  RaiseDescriptorLimit();
  try {
    // Addresses given are served besides the passed sockets. The build's own are used only when
    // there is neither, so a service manager's sockets aren't joined by unexpected ones.
    if (!a.listen.empty()) {
      for (const std::string& text : a.listen)
        options.endpoints.push_back(serve::ParseEndpoint(text));
    } else if (passed.empty()) {
      options.endpoints = DefaultEndpoints();
    }
  } catch (const std::invalid_argument& e) {
    throw UsageError(std::string("--listen: ") + e.what());
  }
  // A try of its own, so that the message names the right option.
  try {
    for (const std::string& text : a.metrics_listen)
      options.metrics_endpoints.push_back(serve::ParseEndpoint(text));
  } catch (const std::invalid_argument& e) {
    throw UsageError(std::string("--metrics-listen: ") + e.what());
  }
  // Applies to the tile addresses only; those of --metrics-listen keep their ports.
  if (a.port >= 0) {
    // Endpoints were added in the order of a.listen, so i means the same address in both. A
    // --listen on port 8080 goes with --port 8080 and is refused with --port 9090. The build's
    // addresses aren't in a.listen, so --port replaces theirs without complaint.
    for (size_t i = 0; i < a.listen.size(); ++i)
      if (options.endpoints[i].port_given && options.endpoints[i].port != a.port)
        throw UsageError("--listen " + a.listen[i] + " and --port " + std::to_string(a.port) +
                         " name different ports");
    for (auto& endpoint : options.endpoints) endpoint.port = a.port;
  }

  // SIGINT, SIGTERM and SIGHUP are taken by sigwait below; the server
  // threads, which inherit this mask, never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // Must come before the server is built: a thread started earlier would leave these signals
  // unblocked, and a SIGTERM taken there would end the process without the shutdown below.
  // Ignoring SIGPIPE makes a write to a closed connection return an error instead of ending the
  // process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  serve::TileServer server(source, options);
  try {
    server.Start();
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
  const char* scheme = a.tls_cert.empty() ? "http" : "https";
  // Printed from what was bound rather than from the options, because a port given as 0 gets its
  // number only at the start.
  for (const auto& endpoint : server.Bound())
    std::printf("listening on %s://%s:%d\n", scheme, endpoint.host.c_str(), endpoint.port);
  for (const auto& endpoint : server.MetricsBound())
    std::printf("metrics on %s://%s:%d/metrics\n", scheme, endpoint.host.c_str(), endpoint.port);
  // Stdout is buffered in full when it is a pipe; without the flush, a script waiting for these
  // lines would see nothing while the server runs.
  std::fflush(stdout);
  // Sent only once the sockets listen, so services ordered after this one can connect.
  serve::NotifyServiceManager("READY=1");
  for (;;) {
    int signal_number = 0;
    // The signals are blocked, so one that arrives during a reload stays pending until the next
    // turn. Several SIGHUPs in that time merge into one, which is enough: the reload that follows
    // opens the newest state.
    sigwait(&signals, &signal_number);
    // SIGINT and SIGTERM are handled alike; both lead to the orderly stop below.
    if (signal_number != SIGHUP) break;
    Reload(*reloadable, what, options.metrics.get(), server, options.access_log);
  }
  serve::NotifyServiceManager("STOPPING=1");
  server.Stop();
  // After Stop, so the caches aren't released while the server still answers requests.
  serve::ReleaseDrawingCaches();
  return 0;
}

}  // namespace

void AddServe(CLI::App& app, Action& action) {
  CLI::App* sub = app.add_subcommand(
      "serve",
      "Serve tiles over HTTP to the fetch (also as its proxy) and to web maps until Ctrl-C");
  sub->footer(
      "Routes (kind is satellite or map):\n"
      "  /kh?...&t=NAME, /mt?...&x=&y=&zoom=  the fetch's requests\n"
      "  /KIND/Z/X/Y.jpg|png                 XYZ: the web's numbering, z from 0 (one tile\n"
      "                                      at z 0; Quilt's zoom level is z + 1), x from\n"
      "                                      the west, y from the north\n"
      "  /tms/KIND/Z/X/Y.jpg|png             TMS: as XYZ, but y from the south\n"
      "  /quadkey/KIND/QUADKEY.jpg|png       one digit 0-3 per z (x bit + 2 * y bit)\n"
      "  /KIND.json                          TileJSON: template, zooms, bounds\n"
      "  /wmts/1.0.0/WMTSCapabilities.xml    WMTS 1.0.0 (also /wmts?SERVICE=WMTS&...)\n"
      "  /wms?SERVICE=WMS&REQUEST=...        WMS 1.3.0: GetCapabilities, GetMap\n"
      "  /ogc                                OGC API - Tiles\n"
      "  /                                   a map viewer\n"
      "  /health, /ready, /metrics            liveness, readiness (503 with the reason),\n"
      "                                      counters (with --metrics)\n"
      "The content type comes from the tile's bytes; a route answers only tiles of its kind\n"
      "(satellite JPEG, map PNG, WebP either), and /KIND.json is 404 for a kind the source\n"
      "lacks; .webp ends a tile too.\n"
      "ETag and If-None-Match, Range, HEAD and OPTIONS work on every route. SIGHUP opens\n"
      "the source and the access log anew; sockets passed by systemd (LISTEN_FDS) are\n"
      "served, and READY=1 is sent to $NOTIFY_SOCKET once listening.");
  // The options write into these arguments during parsing and RunServe reads them later; the
  // callback and the action share them, so they outlive this function.
  auto args = std::make_shared<ServeArgs>();
  sub->add_option("--store", args->store, "Answer from this tile store");
  AddLayoutOption(*sub, args->layout, "The --store's layout (default: what its folders show)");
  sub->add_option("--cache", args->cache,
                  "Answer from this compact cache (or PMTiles archive, known by its bytes): a "
                  "file, or an http(s):// URL read by ranges");
  sub->add_option("--pmtiles", args->pmtiles,
                  "Answer from this PMTiles v3 archive: a file, or an http(s):// URL read by "
                  "ranges (as --cache URL)");
  sub->add_option("--raster", args->raster,
                  "Answer with tiles cut from this raster (any GDAL reads) as they are asked for");
  // Registered whatever the source, as the parser can't know it yet; RunServe checks which options
  // go together.
  AddRasterOptions(*sub, args->raster_options);
  sub->add_flag("--synthetic", args->synthetic,
                "Answer every tile with a labelled debug tile (JPEG for satellite, PNG for map)");
  sub->add_option("-l,--listen", args->listen,
                  "HOST:PORT (or PORT, on 127.0.0.1) to listen on, repeatable (default: the "
                  "build's tile-server addresses; port 0 picks a free port)");
  // The range leaves out -1, so that value can only mean that the option wasn't given.
  sub->add_option("--port", args->port, "Use this port on every address (0: a free port each)")
      ->check(IntegerIn(0, 65535));
  sub->add_flag("--log", args->log,
                "One line per request on stderr: the same as --access-log - (combined format)");
  sub->add_option("--access-log", args->access_log,
                  "Append one line per request to FILE (- for stderr); reopened on SIGHUP");
  sub->add_option("--access-log-format", args->access_log_format,
                  "combined (the web servers' combined log format, times in UTC) or json "
                  "(one object per line)")
      ->capture_default_str()
      ->check(CLI::IsMember({"combined", "json"}));
  sub->add_flag("--metrics", args->metrics,
                "Count requests and answer /metrics (Prometheus' text format) on every address");
  sub->add_option("--metrics-listen", args->metrics_listen,
                  "HOST:PORT answering /metrics, /health and /ready only, repeatable (the "
                  "tile addresses then answer no /metrics)");
  // -1 is let through on purpose, to turn the field off; 0 is a real age.
  sub->add_option("--max-age", args->max_age,
                  "Cache-Control max-age in seconds (default 3600; -1: no Cache-Control)")
      ->check(IntegerIn(-1, 1000000000));
  CLI::Option* cors = sub->add_option(
      "--cors", args->cors, "Allow cross-origin use from ORIGIN only (default *: from anywhere)");
  // The parser itself refuses --cors together with --no-cors, so RunServe needn't check the pair.
  sub->add_flag("--no-cors", args->no_cors, "Send no CORS fields at all")->excludes(cors);
  sub->add_option("--public-url", args->public_url,
                  "The URL clients reach the server at (behind a reverse proxy): TileJSON's "
                  "tile URLs start with it");
  sub->add_option("--threads", args->threads, "Worker threads (default: one per processor)")
      ->check(IntegerIn(0, 256));
  sub->add_option("--slow-threads", args->slow_threads,
                  "Threads that wait on a slow source (--upstream, --latency, --raster), apart "
                  "from the workers")
      ->capture_default_str()
      ->check(IntegerIn(1, 4096));
  sub->add_option("--slow-queue", args->slow_queue,
                  "Requests that may wait for a slow thread; beyond, 503 with Retry-After")
      ->capture_default_str()
      ->check(IntegerIn(0, 1000000));
  // At least 1 ms: there is no value that turns the deadline off.
  sub->add_option("--slow-deadline", args->slow_deadline_ms,
                  "MS a slow source may take before the request is answered 504")
      ->capture_default_str()
      ->check(IntegerIn(1, 3'600'000));
  sub->add_option("--tls-cert", args->tls_cert,
                  "Serve HTTPS with this PEM certificate chain (the server's first)");
  sub->add_option("--tls-key", args->tls_key, "The PEM private key of --tls-cert");
  sub->add_option("--transcode", args->transcode,
                  "Answer clients whose Accept lists image/FORMAT with JPEG and PNG tiles "
                  "converted to it (webp or avif), everyone else with the stored bytes")
      ->check(CLI::IsMember({"webp", "avif"}))
      ->type_name("FORMAT");
  // Bound straight to the field of TranscodeOptions, so without the flag the default there stands;
  // RunServe copies the struct and adds the format.
  sub->add_option("--transcode-quality", args->transcode_options.quality,
                  "The quality of converted tiles (default: WebP 80, JPEG tiles only, PNG ones "
                  "convert lossless; AVIF 60)")
      ->check(IntegerIn(0, 100))
      ->type_name("N");
  // From 0 to 2^40 bytes, which is 1 TiB; the shift needs a 64-bit std::size_t.
  sub->add_option("--transcode-cache", args->transcode_options.cache_bytes,
                  "Bytes of converted tiles kept in memory")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{0}, std::size_t{1} << 40));
  AddServeExtras(sub, args->extras);
  // Only picks the action: the server starts when the caller runs it, after the whole command line
  // has been parsed.
  sub->callback([&action, args] { action = [args] { return RunServe(*args); }; });
}

}  // namespace quilt::tool
