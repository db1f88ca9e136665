// quilt fetch: every tile of a region over a range of zoom levels into a
// tile store, through one session.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/tile_store.h"
#include "platform/file.h"
#include "quilt/quilt.h"
#include "support.h"

namespace quilt::tool {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

// Catches Ctrl-C (and SIGTERM) while alive, so a fetch stops between tiles.
#if defined(_WIN32)
// Windows has no sigaction; the C runtime's signal() serves.
class InterruptGuard {
 public:
  InterruptGuard()
      : old_int_(std::signal(SIGINT, OnInterrupt)), old_term_(std::signal(SIGTERM, OnInterrupt)) {}
  ~InterruptGuard() {
    std::signal(SIGINT, old_int_);
    std::signal(SIGTERM, old_term_);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  void (*old_int_)(int);
  void (*old_term_)(int);
};
#else
class InterruptGuard {
 public:
  InterruptGuard() {
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
  }
  ~InterruptGuard() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  struct sigaction old_int_ = {};
  struct sigaction old_term_ = {};
};
#endif

// The session-handle variable, closed when it goes out of scope.
class Session {
 public:
  Session() = default;
  ~Session() { _CloseHTTP(&session_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  quilt_session** operator&() { return &session_; }

 private:
  quilt_session* session_ = nullptr;
};

struct FetchArgs {
  std::string store;
  std::vector<double> bbox;
  std::vector<int32_t> tiles;
  std::string zoom = "1";
  std::string kind = "satellite";
  std::string proxy;
  bool force = false;
  int32_t version = 1;
  bool quiet = false;
};

int RunFetch(const FetchArgs& a) {
  if (a.bbox.empty() == a.tiles.empty()) throw UsageError("give one of --bbox or --tiles");
  if (!a.tiles.empty() && a.tiles.size() != 4)
    throw UsageError("--tiles takes COLUMN1,ROW1,COLUMN2,ROW2");
  // Pixels of zoom levels beyond 23 don't fit 32 bits: deeper fetches take --tiles.
  const ZoomRange zooms =
      ParseZoomRange(a.zoom, a.tiles.empty() ? core::kMaxPixelZoom : core::kMaxTileZoom);
  if (!a.tiles.empty() && zooms.first != zooms.last)
    throw UsageError("--tiles names tiles of one zoom level");
  const bool satellite = a.kind == "satellite";

  std::vector<std::pair<int, TileRect>> plan;
  int64_t total = 0;
  for (int z = zooms.first; z <= zooms.last; ++z) {
    TileRect rect;
    if (!a.tiles.empty()) {
      rect = TileRect{std::min(a.tiles[0], a.tiles[2]), std::min(a.tiles[1], a.tiles[3]),
                      std::max(a.tiles[0], a.tiles[2]), std::max(a.tiles[1], a.tiles[3])};
    } else {
      rect = TilesOf(ParseBoundingBox(a.bbox), z);
    }
    plan.emplace_back(z, rect);
    total += rect.Count();
  }

  // The session makes only the zoom folder of the call that creates it, so
  // the folders of every level are made here.
  MakeDirectories(a.store);
  for (const auto& [z, rect] : plan) {
    MakeDirectories(core::ZoomFolder(a.store, z));
    // A fetch killed while it replaced a tile may have left its new file
    // under a temporary name; the builder must never take it for a tile.
    platform::RemoveStaleTemporaries(core::ZoomFolder(a.store, z));
  }

  const std::string proxy = ProxyString(a.proxy);
  InterruptGuard interrupt_guard;
  g_interrupted = 0;
  Session session;
  int64_t present = 0, downloaded = 0, failed = 0, done = 0;
  uint32_t server = 0;  // wraps round after 2^32 tiles, as the counter's low bits do
  {
    Progress progress("fetch", total, "tiles");
    for (const auto& [z, rect] : plan) {
      // 64-bit counters: a rectangle may end at INT32_MAX.
      for (int64_t row = rect.first_row; row <= rect.last_row && !g_interrupted; ++row) {
        for (int64_t column = rect.first_column; column <= rect.last_column && !g_interrupted;
             ++column) {
          const auto c = static_cast<int32_t>(column);
          const auto r = static_cast<int32_t>(row);
          const auto counter = static_cast<int32_t>(server);
          const int32_t result =
              satellite ? _GetBlockImageFromHTTPEX(&session, c, r, z, a.store.c_str(), a.version,
                                                   a.force, 1, proxy.c_str(), counter)
                        : _GetBlockMapFromHTTPEX(&session, c, r, z, a.store.c_str(), a.version,
                                                 a.force, 1, proxy.c_str(), counter);
          ++server;  // spreads the requests over the four tile servers
          if (result == 1)
            ++present;
          else if (result == 0)
            ++downloaded;
          else
            ++failed;
          ++done;
          if (!a.quiet) progress.Update(done);
        }
      }
    }
  }
  std::printf("%lld tiles: %lld present, %lld downloaded, %lld failed\n",
              static_cast<long long>(total), static_cast<long long>(present),
              static_cast<long long>(downloaded), static_cast<long long>(failed));
  if (g_interrupted) {
    std::fprintf(stderr, "quilt: fetch interrupted after %lld of %lld tiles\n",
                 static_cast<long long>(done), static_cast<long long>(total));
    return 1;
  }
  return failed > 0 ? 1 : 0;
}

}  // namespace

void AddFetch(CLI::App& app, Action& action) {
  CLI::App* sub = app.add_subcommand(
      "fetch", "Fetch every tile of a region over a range of zoom levels into a tile store");
  auto args = std::make_shared<FetchArgs>();
  sub->add_option("-s,--store", args->store, "Tile store root (made when missing)")->required();
  sub->add_option("-b,--bbox", args->bbox, "Region: two corners LAT1,LON1,LAT2,LON2 in degrees")
      ->delimiter(',')
      ->expected(4);
  sub->add_option("-t,--tiles", args->tiles,
                  "Region: tiles COLUMN1,ROW1,COLUMN2,ROW2 of one zoom level")
      ->delimiter(',')
      ->expected(4);
  sub->add_option("-z,--zoom", args->zoom, "Zoom level Z or range FIRST-LAST")
      ->capture_default_str();
  sub->add_option("-k,--kind", args->kind, "satellite (JPEG) or map (PNG) tiles")
      ->capture_default_str()
      ->check(CLI::IsMember({"satellite", "map"}));
  sub->add_option("-p,--proxy", args->proxy, "HTTP proxy host:port[:user:password]");
  sub->add_flag("-f,--force", args->force, "Download tiles already in the store again");
  sub->add_option("-v,--version", args->version, "Satellite version in the requests")
      ->capture_default_str();
  sub->add_flag("-q,--quiet", args->quiet, "No progress display");
  sub->callback([&action, args] { action = [args] { return RunFetch(*args); }; });
}

}  // namespace quilt::tool
