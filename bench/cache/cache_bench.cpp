// Costs of the compact cache.
//
// BuildVsCat: _CreateCompactCashe over a generated tile store of 100 000
// tiles of 6 to 10 KiB (8 KiB on average, about 800 MB), beside `cat` of the
// same files into one file, in the same run, both from the page cache. The
// build ends with its two flushes to the medium; `cat` flushes nothing, so
// the ratio against `cat` followed by a flush of its output is shown too,
// and the build's rate beside dd's flushed sequential write of the same byte
// count (dd from /dev/zero with conv=fsync). Each figure is the median of
// the rounds, with the lowest and highest beside it (_min, _max).
// The store lives in a temporary directory made at the start and removed at
// the end.
//
// IndexOfName: look-ups of random present and absent tile names in an index
// of 1 000 000 entries (zoom level 11 names, in random order).
//
// Connect: _ConnectToCashe of a cache of 1 000 000 entries, and the peak
// resident memory of a fresh process that does only that (its own peak
// before the call is shown beside it).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cache/cache_dir.h"
#include "core/tile_name.h"
#include "quilt/quilt.h"
#include "support/cache_files.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStoreTiles = 100'000;
constexpr int kIndexEntries = 1'000'000;
constexpr int kIndexZoom = 11;  // 4^10 = 1 048 576 names, enough for present and absent ones

using quilt::testing::ScratchDir;

ScratchDir& Scratch() {
  static ScratchDir dir("quilt-cache-bench");
  return dir;
}

// Every tile name of a zoom level.
std::vector<std::string> NamesOfZoom(std::int32_t zoom) {
  const std::int32_t side = std::int32_t{1} << (zoom - 1);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
  for (std::int32_t row = 0; row < side; ++row) {
    for (std::int32_t column = 0; column < side; ++column) {
      names.push_back(quilt::core::BlockName(column, row, zoom));
    }
  }
  return names;
}

// The tile store: zoom levels 1 to 8 in full (21 845 tiles), the rest at zoom 9.
const std::string& Store() {
  static const std::string root = [] {
    const std::string store = Scratch() / "store";
    std::mt19937_64 random(1);
    std::uniform_int_distribution<std::size_t> size(6 * 1024, 10 * 1024);
    std::vector<std::uint64_t> words(10 * 1024 / 8 + 1);
    int left = kStoreTiles;
    for (std::int32_t zoom = 1; left > 0; ++zoom) {
      const std::string folder = store + "/" + std::to_string(zoom);
      fs::create_directories(folder);
      for (const std::string& name : NamesOfZoom(zoom)) {
        if (left-- == 0) break;
        for (auto& w : words) w = random();  // incompressible tile bytes
        if (!quilt::testing::WriteFile(folder + "/" + name + ".jpg",
                                       {reinterpret_cast<const char*>(words.data()), size(random)}))
          std::abort();
      }
    }
    return store;
  }();
  return root;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A path in single quotes for the shell.
std::string Quoted(const std::string& path) {
  std::string quoted;
  quoted.reserve(path.size() + 2);
  quoted.push_back('\'');
  quoted.append(path);
  quoted.push_back('\'');
  return quoted;
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median and spread (lowest, highest) of the rounds in the counters.
void Report(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
  state.counters[name] = Median(v);
  state.counters[name + "_min"] = *std::min_element(v.begin(), v.end());
  state.counters[name + "_max"] = *std::max_element(v.begin(), v.end());
}

void BM_BuildVsCat(benchmark::State& state) {
  const std::string root = Store();
  const std::string cache = Scratch() / "built.qcf";
  const std::string joined = Scratch() / "joined.bin";
  // The same files, zoom folders in order, each in listing order.
  std::string cat = "cd ";
  cat += Quoted(root);
  cat +=
      " && for z in $(seq 1 20); do [ -d $z ] && find $z -type f -print0; done | xargs -0 cat > ";
  cat += Quoted(joined);
  std::string sync = "sync ";
  sync += Quoted(joined);
  std::vector<double> builds, cats, cat_syncs, dds, build_vs_cat, build_vs_cat_sync, rate_vs_dd;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    fs::remove(cache);
    fs::remove(joined);
    auto start = Clock::now();
    if (_CreateCompactCashe(root.c_str(), cache.c_str()) != 0) std::abort();
    const double build = Seconds(Clock::now() - start);
    bytes = static_cast<std::int64_t>(fs::file_size(cache));

    start = Clock::now();
    Run(cat);
    const double cat_only = Seconds(Clock::now() - start);
    Run(sync);
    const double cat_sync = Seconds(Clock::now() - start);
    fs::remove(joined);

    // The machine's flushed sequential write of the cache's byte count.
    const std::string dd =
        "dd if=/dev/zero of=" + Quoted(joined) +
        " bs=1M iflag=count_bytes conv=fsync status=none count=" + std::to_string(bytes);
    start = Clock::now();
    Run(dd);
    const double dd_s = Seconds(Clock::now() - start);
    fs::remove(joined);

    state.SetIterationTime(build);
    builds.push_back(build);
    cats.push_back(cat_only);
    cat_syncs.push_back(cat_sync);
    dds.push_back(dd_s);
    build_vs_cat.push_back(build / cat_only);
    build_vs_cat_sync.push_back(build / cat_sync);
    // Bytes per second of the build over those of dd.
    rate_vs_dd.push_back(dd_s / build);
  }
  fs::remove(cache);
  Report(state, "build_s", builds);
  Report(state, "cat_s", cats);
  Report(state, "cat_sync_s", cat_syncs);
  Report(state, "dd_fsync_s", dds);
  Report(state, "build/cat", build_vs_cat);
  Report(state, "build/(cat+sync)", build_vs_cat_sync);
  Report(state, "build_rate/dd_rate", rate_vs_dd);
  state.counters["cache_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_BuildVsCat)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

struct IndexFixture {
  quilt::cache::TCasheDir dir;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

const IndexFixture& Index() {
  static const IndexFixture* fixture = [] {
    auto* f = new IndexFixture;
    std::vector<std::string> names = NamesOfZoom(kIndexZoom);
    std::mt19937_64 random(2);
    std::shuffle(names.begin(), names.end(), random);
    f->present.assign(names.begin(), names.begin() + kIndexEntries);
    f->absent.assign(names.begin() + kIndexEntries, names.end());
    std::vector<quilt::cache::TCasheEntry> entries;
    std::int64_t offset = 16;
    for (const std::string& name : f->present) {
      entries.push_back({quilt::cache::TileKey(name), offset, 8192});
      offset += 8192;
    }
    f->dir.AddEntries(std::move(entries));
    return f;
  }();
  return *fixture;
}

void LookUp(benchmark::State& state, const std::vector<std::string>& names, bool found) {
  std::size_t i = 0;
  for (auto _ : state) {
    const std::optional<std::int32_t> at = Index().dir.IndexOfName(names[i]);
    benchmark::DoNotOptimize(at);
    if (at.has_value() != found) std::abort();
    if (++i == names.size()) i = 0;
  }
  state.counters["entries"] = Index().dir.Count();
}

void BM_IndexOfNamePresent(benchmark::State& state) { LookUp(state, Index().present, true); }
void BM_IndexOfNameAbsent(benchmark::State& state) { LookUp(state, Index().absent, false); }
BENCHMARK(BM_IndexOfNamePresent)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_IndexOfNameAbsent)->Unit(benchmark::kNanosecond);

// A cache of one million one-byte tiles, its index stored in descending order.
const std::string& BigCache() {
  static const std::string path = [] {
    const std::string file = Scratch() / "million.qcf";
    quilt::cache::TCasheDir dir;
    std::vector<quilt::cache::TCasheEntry> entries;
    for (std::int32_t i = 0; i < kIndexEntries; ++i)
      entries.push_back({std::int64_t{i}, 16 + i, 1});
    dir.AddEntries(std::move(entries));
    // The header and the tile bytes by hand; the index, written over the
    // empty one, by the cache itself.
    const std::uint64_t index_offset = 16 + kIndexEntries;
    if (!quilt::testing::WriteFile(file,
                                   quilt::testing::CacheBytes(std::string(kIndexEntries, 'x'), {})))
      std::abort();
    quilt::platform::File out =
        quilt::platform::OpenExclusive(file, quilt::platform::Access::kReadWrite);
    if (!out.Seek(static_cast<std::int64_t>(index_offset)) || !dir.WriteIndex(out)) std::abort();
    return file;
  }();
  return path;
}

// Peak resident memory of this process so far, in kB.
long PeakKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Child mode: connect once and print the peak before and after.
int ConnectAndReport(const char* path) {
  const long before = PeakKilobytes();
  quilt_cache* cache = _ConnectToCashe(path);
  const long after = PeakKilobytes();
  std::printf("%ld %ld %d\n", before, after, cache != nullptr ? 1 : 0);
  _DisconnectCashe(cache);
  return 0;
}

void BM_Connect(benchmark::State& state) {
  const std::string path = BigCache();
  std::int32_t count = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    quilt_cache* cache = _ConnectToCashe(path.c_str());
    state.SetIterationTime(Seconds(Clock::now() - start));
    if (cache == nullptr) std::abort();
    count = reinterpret_cast<quilt::cache::TCasheDir*>(cache)->Count();
    _DisconnectCashe(cache);
  }
  state.counters["entries"] = count;

  // A fresh process of this program that connects once.
  const std::string output = Scratch() / "peak.txt";
  std::string command = Quoted(fs::read_symlink("/proc/self/exe").string());
  command += " --connect-peak ";
  command += Quoted(path);
  command += " > ";
  command += Quoted(output);
  Run(command);
  std::ifstream in(output);
  long before = 0, after = 0;
  int opened = 0;
  in >> before >> after >> opened;
  if (opened != 1) std::abort();
  state.counters["peak_MB"] = static_cast<double>(after) / 1024.0;
  state.counters["peak_before_MB"] = static_cast<double>(before) / 1024.0;
}
BENCHMARK(BM_Connect)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--connect-peak") == 0) return ConnectAndReport(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The scratch directory goes with the static objects at exit.
  return 0;
}
