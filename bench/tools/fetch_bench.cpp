// quilt fetch of 5000 tiles from quilt serve on loopback, through the server
// as its proxy, beside curl fetching the same URLs through the same proxy
// over one keep-alive connection and writing the same files.
//
// Two servers: --synthetic draws and encodes every tile on request, so both
// clients wait mostly for the drawing; --cache answers the same tiles from a
// compact cache packed beforehand, which leaves mostly the clients' own cost.
// Reported: tiles per second of each, and the ratio quilt / curl per server.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quilt/quilt.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

using quilt::test::Background;
using quilt::test::Outcome;
using quilt::test::Run;

// 100 x 50 tiles of zoom level 8, the tool's z 7.
constexpr int kZoom = 8;
constexpr int kColumns = 100, kRows = 50;
constexpr int kTiles = kColumns * kRows;
const std::string kTiles_ = "0,0," + std::to_string(kColumns - 1) + "," + std::to_string(kRows - 1);

std::string g_dir;
std::map<std::string, int> g_ports;     // server kind -> port
std::map<std::string, double> g_rates;  // benchmark name -> tiles/s

void Fail(benchmark::State& state, const std::string& what, const Outcome& outcome) {
  state.SkipWithError((what + ": " + outcome.err).c_str());
}

// The URLs the library sends for the tiles, at its default addresses, with
// the output file of each, as a curl config file.
std::string CurlConfig(const std::string& store) {
  const std::string path = g_dir + "/curl.cfg";
  std::ofstream config(path);
  const char* servers[] = {"http://127.0.0.1:8470", "http://127.0.0.2:8470",
                           "http://127.0.0.3:8470", "http://127.0.0.4:8470"};
  int counter = 0;
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      char name[32] = {};
      _GetBlockName(column, row, kZoom, name);
      config << "url = \"" << servers[counter++ & 3] << "/kh?n=404&v=1&t=" << name << "\"\n"
             << "output = \"" << store << "/" << kZoom << "/" << name << ".jpg\"\n";
    }
  }
  return path;
}

void BM_QuiltFetch(benchmark::State& state, const std::string& server) {
  const std::string proxy = "127.0.0.1:" + std::to_string(g_ports[server]);
  const std::string store = g_dir + "/quilt-store";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(store);
    state.ResumeTiming();
    const Outcome outcome = Run({QUILT_TOOL_PATH, "fetch", "-q", "--store", store, "--tiles",
                                 kTiles_, "--zoom", std::to_string(kZoom - 1), "--proxy", proxy});
    if (outcome.exit_code != 0) return Fail(state, "quilt fetch", outcome);
  }
  state.counters["tiles/s"] = benchmark::Counter(static_cast<double>(kTiles) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}

void BM_CurlFetch(benchmark::State& state, const std::string& server) {
  const std::string proxy = "127.0.0.1:" + std::to_string(g_ports[server]);
  const std::string store = g_dir + "/curl-store";
  const std::string config = CurlConfig(store);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(store);
    std::filesystem::create_directories(store + "/" + std::to_string(kZoom));
    state.ResumeTiming();
    const Outcome outcome = Run({QUILT_CURL_PATH, "-s", "-f", "-x", proxy, "-K", config});
    if (outcome.exit_code != 0) return Fail(state, "curl", outcome);
  }
  state.counters["tiles/s"] = benchmark::Counter(static_cast<double>(kTiles) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}

// Keeps each run's rate for the ratio printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("tiles/s");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
        g_rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const quilt::testing::ScratchDir scratch("quilt-fetch-bench");  // outlives the servers below
  g_dir = scratch.path();

  Background synthetic({QUILT_TOOL_PATH, "serve", "--synthetic", "--listen", "127.0.0.1:0"});
  g_ports["synthetic"] = quilt::test::PortOf(synthetic.ReadLine());
  // The same tiles once into a store, packed into the cache the second server answers from.
  const std::string seed = g_dir + "/seed";
  const std::string cache = g_dir + "/tiles.qcf";
  const Outcome fetched = Run({QUILT_TOOL_PATH, "fetch", "-q", "--store", seed, "--tiles", kTiles_,
                               "--zoom", std::to_string(kZoom - 1), "--proxy",
                               "127.0.0.1:" + std::to_string(g_ports["synthetic"])});
  const Outcome packed = Run({QUILT_TOOL_PATH, "pack", "-q", seed, cache});
  if (fetched.exit_code != 0 || packed.exit_code != 0) {
    std::fprintf(stderr, "setup failed: %s%s\n", fetched.err.c_str(), packed.err.c_str());
    return 1;
  }
  Background cached({QUILT_TOOL_PATH, "serve", "--cache", cache, "--listen", "127.0.0.1:0"});
  g_ports["cache"] = quilt::test::PortOf(cached.ReadLine());

  for (const std::string server : {"synthetic", "cache"}) {
    benchmark::RegisterBenchmark(("quilt_fetch/" + server).c_str(), BM_QuiltFetch, server)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
    benchmark::RegisterBenchmark(("curl/" + server).c_str(), BM_CurlFetch, server)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
  }
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const std::string server : {"synthetic", "cache"}) {
    const double quilt = g_rates["quilt_fetch/" + server + "/iterations:3/real_time"];
    const double curl = g_rates["curl/" + server + "/iterations:3/real_time"];
    if (quilt > 0 && curl > 0)
      std::printf("%s server: quilt fetch %.0f tiles/s, curl %.0f tiles/s, ratio quilt/curl %.2f\n",
                  server.c_str(), quilt, curl, quilt / curl);
  }
  synthetic.Stop();
  cached.Stop();
  benchmark::Shutdown();
  return 0;
}
