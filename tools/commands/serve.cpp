// quilt serve: the tile server the library's fetch talks to.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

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
#include "platform/file.h"
#include "quilt/quilt_config.h"
#include "serve/faults.h"
#include "serve/http.h"
#include "serve/server.h"
#include "serve/synthetic_tile.h"
#include "serve/upstream_source.h"

namespace quilt::tool {
namespace {

// Where tiles come from and how the answers behave: the caching proxy
// (--upstream) and injected latency and failures, apart from the server's
// own options.
struct ServeExtras {
  std::string upstream;
  std::string upstream_rate = "0";
  std::string upstream_retries = "3";
  std::string user_agent;
  TlsArgs tls;
  std::string latency = "0";
  std::string jitter = "0";
  std::string fail_rate = "0";
  std::vector<std::string> statuses;
};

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
  AddTlsOptions(*sub, extras.tls, "https:// --upstream servers");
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
                                                     const std::string& layout_option,
                                                     const ServeExtras& extras) {
  if (extras.upstream.empty()) {
    if (!platform::DirectoryExists(store)) throw Failure(store + ": no such tile store");
    const core::StoreLayout layout = ReadLayout(store, layout_option);
    // A store of files none of which is a tile would answer nothing but 404.
    FilesMet met;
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
  serve::UpstreamOptions options;
  options.url_template = extras.upstream;
  options.rate = ParseReal("--upstream-rate", extras.upstream_rate, 0, 1e6);
  options.retries =
      static_cast<int>(ParseInteger("--upstream-retries", extras.upstream_retries, 0, 100));
  options.user_agent = extras.user_agent;
  options.tls = TlsOf(extras.tls);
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
  for (const std::string& text : extras.statuses) {
    try {
      faults.statuses.push_back(serve::ParseStatusShare(text));
    } catch (const std::invalid_argument& e) {
      throw UsageError(std::string("--status: ") + e.what());
    }
  }
  if (!faults.Any()) return source;
  try {
    return serve::MakeFaultySource(std::move(source), faults);
  } catch (const std::invalid_argument& e) {
    throw UsageError(std::string("--fail-rate, --status: ") + e.what());
  }
}

struct ServeArgs {
  std::string store;
  std::string layout;
  std::string cache;
  std::string raster;
  RasterArgs raster_options;
  bool synthetic = false;
  std::vector<std::string> listen;
  int port = -1;
  bool log = false;
  int max_age = 3600;
  std::string cors = "*";
  bool no_cors = false;
  std::string public_url;
  int threads = 0;
  int slow_threads = 64;
  int slow_queue = 1024;
  int slow_deadline_ms = 30000;
  std::string tls_cert;
  std::string tls_key;
  ServeExtras extras;
};

// Each connection holds a descriptor; take the most the system allows.
void RaiseDescriptorLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Tiles cut from a raster on request: JPEG for satellite, PNG for map requests.
class RasterTiles final : public serve::TileSource {
 public:
  explicit RasterTiles(std::unique_ptr<raster::RasterSource> raster) : raster_(std::move(raster)) {}

  std::optional<serve::TileBody> Get(const serve::TileRequest& request) const override {
    return Answer(request).tile;
  }

  serve::SourceReply Answer(const serve::TileRequest& request) const override {
    const bool satellite = request.kind == serve::TileKind::kSatellite;
    std::optional<std::string> bytes;
    serve::SourceReply reply;
    // A raster that fails to read (replaced or damaged under the server)
    // fails that tile, not the server: an exception would end the process.
    // The client learns that the server failed; the log says how.
    try {
      bytes = raster_->Tile(request.tile.zoom, request.tile.column, request.tile.row,
                            satellite ? raster::Format::kJpeg : raster::Format::kPng);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quilt serve: %s\n", e.what());
      reply.status = 500;
      reply.reason = "the raster can't be read";
      return reply;
    }
    if (!bytes) return reply;
    serve::TileBody body;
    body.content_type = satellite ? "image/jpeg" : "image/png";
    body.etag = EtagOf(*bytes);
    body.bytes = std::move(*bytes);
    reply.tile = std::move(body);
    return reply;
  }

  // Cutting a tile reads and warps the raster: a coarse one without
  // overviews takes long.
  bool MayBlock() const override { return true; }

  // Every zoom level is cut; the viewer's deepest is one past the raster's own.
  std::optional<serve::Extent> Coverage(serve::TileKind) const override {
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
  // The same raster and options cut the same bytes, so a hash of them (64-bit
  // FNV-1a) is a strong tag that changes whenever they do.
  static std::string EtagOf(const std::string& bytes) {
    uint64_t hash = 0xcbf29ce484222325;
    for (unsigned char byte : bytes) hash = (hash ^ byte) * 0x100000001b3;
    char text[24];
    std::snprintf(text, sizeof text, "\"r%016llx\"", static_cast<unsigned long long>(hash));
    return text;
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
  std::set<std::pair<std::string, int>> seen;
  for (const char* address : addresses) {
    serve::Endpoint endpoint = serve::ParseEndpoint(address);
    if (seen.insert({endpoint.host, endpoint.port}).second) endpoints.push_back(endpoint);
  }
  return endpoints;
}

int RunServe(const ServeArgs& a) {
  const int sources = !a.store.empty() + !a.cache.empty() + !a.raster.empty() + a.synthetic;
  if (sources != 1) throw UsageError("give one of --store, --cache, --raster or --synthetic");
  if (a.raster.empty() && (!a.raster_options.bounds.empty()))
    throw UsageError("--bounds places a --raster");
  std::shared_ptr<const serve::TileSource> source;
  if (!a.extras.upstream.empty() && a.store.empty())
    throw UsageError("--upstream caches into --store");
  if (a.extras.upstream.empty() && AnyTlsOption(a.extras.tls))
    throw UsageError("--cacert and --insecure go with --upstream");
  if (!a.raster.empty()) {
    source = std::make_shared<RasterTiles>(OpenRaster(a.raster, RasterOptions(a.raster_options)));
  } else if (!a.store.empty()) {
    source = StoreSource(a.store, a.layout, a.extras);
  } else if (!a.cache.empty()) {
    try {
      source = serve::MakeCacheSource(a.cache);
    } catch (const std::runtime_error& e) {
      throw Failure(e.what());
    }
  } else {
    source = serve::MakeSyntheticSource();
  }
  source = WithFaults(std::move(source), a.extras);

  serve::ServeOptions options;
  options.log = a.log;
  options.max_age = a.max_age;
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
  if (a.tls_cert.empty() != a.tls_key.empty())
    throw UsageError("--tls-cert and --tls-key go together");
  options.tls_cert = a.tls_cert;
  options.tls_key = a.tls_key;
  RaiseDescriptorLimit();
  try {
    if (a.listen.empty()) {
      options.endpoints = DefaultEndpoints();
    } else {
      for (const std::string& text : a.listen)
        options.endpoints.push_back(serve::ParseEndpoint(text));
    }
  } catch (const std::invalid_argument& e) {
    throw UsageError(std::string("--listen: ") + e.what());
  }
  if (a.port >= 0) {
    for (size_t i = 0; i < a.listen.size(); ++i)
      if (options.endpoints[i].port_given && options.endpoints[i].port != a.port)
        throw UsageError("--listen " + a.listen[i] + " and --port " + std::to_string(a.port) +
                         " name different ports");
    for (auto& endpoint : options.endpoints) endpoint.port = a.port;
  }

  // SIGINT and SIGTERM are taken by sigwait below; the server threads, which
  // inherit this mask, never see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  serve::TileServer server(source, options);
  try {
    server.Start();
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
  for (const auto& endpoint : server.Bound())
    std::printf("listening on %s://%s:%d\n", a.tls_cert.empty() ? "http" : "https",
                endpoint.host.c_str(), endpoint.port);
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.Stop();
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
      "The content type comes from the tile's bytes; a route answers only tiles of its kind\n"
      "(satellite JPEG, map PNG), and /KIND.json is 404 for a kind the source lacks.\n"
      "ETag and If-None-Match, Range, HEAD and OPTIONS work on every route.");
  auto args = std::make_shared<ServeArgs>();
  sub->add_option("--store", args->store, "Answer from this tile store");
  AddLayoutOption(*sub, args->layout, "The --store's layout (default: what its folders show)");
  sub->add_option("--cache", args->cache, "Answer from this compact cache");
  sub->add_option("--raster", args->raster,
                  "Answer with tiles cut from this raster (any GDAL reads) as they are asked for");
  AddRasterOptions(*sub, args->raster_options);
  sub->add_flag("--synthetic", args->synthetic,
                "Answer every tile with a labelled debug tile (JPEG for satellite, PNG for map)");
  sub->add_option("-l,--listen", args->listen,
                  "HOST:PORT (or PORT, on 127.0.0.1) to listen on, repeatable (default: the "
                  "build's tile-server addresses; port 0 picks a free port)");
  sub->add_option("--port", args->port, "Use this port on every address (0: a free port each)")
      ->check(IntegerIn(0, 65535));
  sub->add_flag("--log", args->log, "One line per request on stderr");
  sub->add_option("--max-age", args->max_age,
                  "Cache-Control max-age in seconds (default 3600; -1: no Cache-Control)")
      ->check(IntegerIn(-1, 1000000000));
  CLI::Option* cors = sub->add_option(
      "--cors", args->cors, "Allow cross-origin use from ORIGIN only (default *: from anywhere)");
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
  sub->add_option("--slow-deadline", args->slow_deadline_ms,
                  "MS a slow source may take before the request is answered 504")
      ->capture_default_str()
      ->check(IntegerIn(1, 3'600'000));
  sub->add_option("--tls-cert", args->tls_cert,
                  "Serve HTTPS with this PEM certificate chain (the server's first)");
  sub->add_option("--tls-key", args->tls_key, "The PEM private key of --tls-cert");
  AddServeExtras(sub, args->extras);
  sub->callback([&action, args] { action = [args] { return RunServe(*args); }; });
}

}  // namespace quilt::tool
