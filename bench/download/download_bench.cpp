// Tiles per second fetched into an empty tile store from a loopback tile
// server: through one EX session, through the one-shot export, and, as the
// reference measured in the same run, Debian's curl tool fetching the same
// URLs into the same kind of files over one kept-alive connection.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "download/fetch.h"
#include "download/settings.h"
#include "quilt/quilt.h"
#include "support/http_fixture.h"
#include "support/scratch.h"

// Times three ways of fetching the same row of tiles from an in-process HTTP server that answers
// with a fixed body. Each benchmark points the download code at that server, then repeats a cycle:
// make an empty store with the timer paused, fetch 2000 tiles with it running, drop the store with
// it paused again. Beside the library's timer, each keeps its own sum of seconds, which Report
// turns into a rate in g_rates. After the benchmarks have run, main reads those rates and prints
// them relative to curl's.
extern char** environ;

namespace {

using quilt::testing::LoopbackServer;
using quilt::testing::Reply;
using quilt::testing::Request;

constexpr int kTiles = 2000;
constexpr std::size_t kTileBytes = 20'000;
// Level 12 has 2^11 = 2048 columns, so kTiles must not exceed 2048.
constexpr int kZoom = 12;  // 2048 columns: tiles (0..1999, 5) all differ

// Starts the server on the first call and returns the same one afterwards. It is never deleted, so
// no static destructor stops it at exit. The benchmarks call this before their loops, which keeps
// the start-up out of the timed part.
LoopbackServer& Server() {
  static LoopbackServer* server = [] {
    auto* s = new LoopbackServer([body = quilt::testing::JpegBody(kTileBytes)](const Request&) {
      return Reply{200, body, {}, Reply::Mode::kWhole};
    });
    // Four equal entries, used for both arguments, so whichever address is picked leads to the one
    // loopback server.
    const std::array<std::string, 4> address{s->Address(), s->Address(), s->Address(),
                                             s->Address()};
    quilt::download::for_testing::SetServerAddresses(address, address);
    return s;
  }();
  return *server;
}

// A fresh, empty tile store with its zoom folder.
class Store {
 public:
  Store() : root_(scratch_.path()) {
    std::filesystem::create_directory(root_ / std::to_string(kZoom));
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  // Must stay declared before root_: members are initialised in declaration order, and root_ is
  // built from scratch_.path().
  quilt::testing::ScratchDir scratch_{"quilt-bench"};
  std::filesystem::path root_;
};

// Filled by Report under "ex", "oneshot" and "curl"; main looks up the same strings.
std::map<std::string, double> g_rates;  // tiles per second of each path, over its iterations

// `seconds`: the timed part of all iterations together.
void Report(benchmark::State& state, const char* name, double seconds) {
  state.SetItemsProcessed(state.iterations() * kTiles);
  // For example, 3 iterations taking 1.5 s in total give 3 * 2000 / 1.5 = 4000 tiles per second.
  g_rates[name] = static_cast<double>(state.iterations()) * kTiles / seconds;
}

void BM_ExSession(benchmark::State& state) {
  Server();
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that reset() can destroy it while the timer is paused.
    auto store = std::make_unique<Store>();
    const std::string root = store->root().string();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    // Starts null and is passed by address to every call, so the tiles of one iteration share it;
    // closing it counts towards the time.
    quilt_session* session = nullptr;
    for (int i = 0; i < kTiles; ++i) {
      if (_GetBlockImageFromHTTPEX(&session, i, 5, kZoom, root.c_str(), 1, 0, 1, "", i) != 0) {
        state.SkipWithError("fetch failed");
      }
    }
    _CloseHTTP(&session);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  Report(state, "ex", seconds);
}

void BM_OneShot(benchmark::State& state) {
  Server();
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>();
    const std::string root = store->root().string();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kTiles; ++i) {
      if (_GetBlockImageFromHTTP(i, 5, kZoom, root.c_str(), 1, 0, 1, "", i) != 0) {
        state.SkipWithError("fetch failed");
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  Report(state, "oneshot", seconds);
}

// curl --config with one url/output pair per tile: one process, one
// connection kept alive for all of them.
void BM_CurlTool(benchmark::State& state) {
  Server();
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>();
    const std::filesystem::path config = store->root() / "urls.curl";
    {
      // The inner scope closes the stream, so the whole list is on disk before curl reads it.
      std::ofstream out(config);
      for (int i = 0; i < kTiles; ++i) {
        out << "url = \""
            << quilt::download::TileUrl(quilt::download::TileKind::kSatellite, i, 5, kZoom, 1, i)
            << "\"\noutput = \""
            << quilt::download::TilePath(quilt::download::TileKind::kSatellite, i, 5, kZoom,
                                         store->root().string())
            << "\"\n";
      }
    }
    // Named because argv keeps a pointer into it until curl has been started.
    const std::string config_text = config.string();
    // No shell is involved, so the "*" reaches curl literally and turns off proxies for all hosts,
    // whatever the environment sets.
    char* argv[] = {const_cast<char*>("curl"),
                    const_cast<char*>("-s"),
                    const_cast<char*>("--noproxy"),
                    const_cast<char*>("*"),
                    const_cast<char*>("--config"),
                    const_cast<char*>(config_text.c_str()),
                    nullptr};
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = 0;
    // The order matters: waitpid runs only after a successful spawn, and status is read only once
    // waitpid has filled it.
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    // Outside the timing, confirms that the last tile of the list arrived with its full 20,000
    // bytes.
    const std::string last = quilt::download::TilePath(
        quilt::download::TileKind::kSatellite, kTiles - 1, 5, kZoom, store->root().string());
    if (std::filesystem::file_size(last) != kTileBytes) {
      state.SkipWithError("curl wrote no tiles");
    }
    store.reset();
    state.ResumeTiming();
  }
  Report(state, "curl", seconds);
}

// Real time, because curl's work happens in a child process that this process's CPU time would not
// show.
BENCHMARK(BM_CurlTool)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ExSession)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OneShot)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark filter can leave curl out; without its rate there is nothing to divide by, so no
  // table is printed.
  if (g_rates.count("curl") != 0) {
    const double curl = g_rates["curl"];
    std::printf("\nTiles per second (%d tiles of %zu bytes):\n", kTiles, kTileBytes);
    for (const char* name : {"curl", "ex", "oneshot"}) {
      if (g_rates.count(name) == 0) continue;
      std::printf("  %-8s %9.0f tiles/s   %.2fx curl\n", name, g_rates[name], g_rates[name] / curl);
    }
  }
  return 0;
}
