// quilt serve: the tile server the library's fetch talks to.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "quilt/quilt_config.h"
#include "serve/server.h"
#include "serve/synthetic_tile.h"
#include "support.h"

namespace quilt::tool {
namespace {

// The command line as parsed. AddServe binds each option to a field here, and RunServe checks them
// as a whole.
struct ServeArgs {
  std::string store;
  std::string cache;
  bool synthetic = false;
  std::vector<std::string> listen;
  // Below zero means --port was not given. The option's range starts at 0, which is itself a valid
  // request for a free port.
  int port = -1;
  bool log = false;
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
    // insert reports true only for a pair not seen before, so the first mention keeps its place in
    // the order. Eight addresses that all name one host and port give a single endpoint.
    if (seen.insert({endpoint.host, endpoint.port}).second) endpoints.push_back(endpoint);
  }
  return endpoints;
}

int RunServe(const ServeArgs& a) {
  // Each term is 0 or 1. No source gives 0, --store with --synthetic gives 2, and both are
  // refused. An empty path counts as not given.
  const int sources = !a.store.empty() + !a.cache.empty() + a.synthetic;
  if (sources != 1) throw UsageError("give one of --store, --cache or --synthetic");
  std::shared_ptr<const serve::TileSource> source;
  if (!a.store.empty()) {
    if (!IsDirectory(a.store)) throw Failure(a.store + ": no such tile store");
    source = serve::MakeStoreSource(a.store);
  } else if (!a.cache.empty()) {
    source = serve::MakeCacheSource(a.cache);
  } else {
    source = serve::MakeSyntheticSource();
  }

  serve::ServeOptions options;
  options.log = a.log;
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
  // Applied after parsing, so it overrides the ports of the default addresses as well as those
  // given with --listen.
  if (a.port >= 0)
    for (auto& endpoint : options.endpoints) endpoint.port = a.port;

  // SIGINT and SIGTERM are taken by sigwait below; the server threads, which
  // inherit this mask, never see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // This has to come before Start, because a thread takes its mask from its creator at creation. A
  // signal that arrives before sigwait stays pending and is picked up there.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  serve::TileServer server(source, options);
  try {
    server.Start();
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
  for (const auto& endpoint : server.Bound())
    std::printf("listening on http://%s:%d\n", endpoint.host.c_str(), endpoint.port);
  // Output to a pipe or file is buffered in full, so without the flush a reader would not see the
  // addresses while the server runs.
  std::fflush(stdout);
  int signal_number = 0;
  // The main thread sleeps here for the server's lifetime. Either signal leads to the same stop
  // and exit status 0.
  sigwait(&stop_signals, &signal_number);
  server.Stop();
  serve::ReleaseDrawingCaches();
  return 0;
}

}  // namespace

void AddServe(CLI::App& app, Action& action) {
  CLI::App* sub = app.add_subcommand(
      "serve", "Serve tiles over HTTP to the fetch (also as its proxy) until Ctrl-C");
  auto args = std::make_shared<ServeArgs>();
  sub->add_option("--store", args->store, "Answer from this tile store");
  sub->add_option("--cache", args->cache, "Answer from this compact cache");
  sub->add_flag("--synthetic", args->synthetic,
                "Answer every tile with a labelled debug tile (JPEG for /kh, PNG for /mt)");
  sub->add_option("-l,--listen", args->listen,
                  "HOST:PORT to listen on, repeatable (default: the build's tile-server "
                  "addresses; port 0 picks a free port)");
  sub->add_option("--port", args->port, "Use this port on every address (0: a free port each)")
      ->check(CLI::Range(0, 65535));
  sub->add_flag("--log", args->log, "One line per request on stderr");
  // Parsing only stores the action, and RunServe runs when the caller invokes it. The options
  // point into args, which must outlive this function, so the lambdas share its ownership. action
  // is held by reference and must still exist when the callback fires.
  sub->callback([&action, args] { action = [args] { return RunServe(*args); }; });
}

}  // namespace quilt::tool
