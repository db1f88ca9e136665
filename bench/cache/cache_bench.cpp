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
// IndexOfName: look-ups of random present and absent tile names in the
// connected index of a cache of 1 000 and of 1 000 000 entries (zoom level
// 11 names, in random order).
//
// Connect: _ConnectToCashe of a cache of 1 000 000 entries repeated in one
// process, and the peak resident memory of a fresh process that does only
// that (its own peak before the call is shown beside it). ConnectFresh: the
// first connect of a fresh process, timed, with the private (anonymous) and
// file-backed memory it adds.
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

// A cache file whose index holds `entries` of the shuffled zoom-11 names
// (1 000 or 1 000 000), connected as a host connects it; the absent names
// are names of the same zoom level that it doesn't hold.
struct IndexFixture {
  quilt_cache* cache = nullptr;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

const IndexFixture& Index(std::int64_t entries) {
  static std::vector<std::pair<std::int64_t, IndexFixture*>> made;
  for (const auto& [count, fixture] : made)
    if (count == entries) return *fixture;
  auto* f = new IndexFixture;
  std::vector<std::string> names = NamesOfZoom(kIndexZoom);
  std::mt19937_64 random(2);
  std::shuffle(names.begin(), names.end(), random);
  const auto held = static_cast<std::ptrdiff_t>(entries);
  f->present.assign(names.begin(), names.begin() + held);
  f->absent.assign(names.begin() + kIndexEntries, names.end());
  quilt::cache::TCasheDir dir;
  std::vector<quilt::cache::TCasheEntry> index;
  for (std::size_t i = 0; i < f->present.size(); ++i)
    index.push_back({quilt::cache::TileKey(f->present[i]), static_cast<std::int64_t>(16 + i), 1});
  dir.AddEntries(std::move(index));
  const std::string file = Scratch() / ("index-" + std::to_string(entries) + ".qcf");
  if (!quilt::testing::WriteFile(
          file, quilt::testing::CacheBytes(std::string(f->present.size(), 'x'), {})))
    std::abort();
  {
    quilt::platform::File out =
        quilt::platform::OpenExclusive(file, quilt::platform::Access::kReadWrite);
    if (!out.Seek(static_cast<std::int64_t>(16 + f->present.size())) || !dir.WriteIndex(out))
      std::abort();
  }
  f->cache = _ConnectToCashe(file.c_str());
  if (f->cache == nullptr) std::abort();
  // Look-ups in random order, not the order of the index, and as many
  // names to look up for either size, so that the names themselves cost
  // both sizes the same.
  std::vector<std::string> queries;
  std::uniform_int_distribution<std::size_t> pick(0, f->present.size() - 1);
  for (int i = 0; i < kIndexEntries; ++i) queries.push_back(f->present[pick(random)]);
  f->present = std::move(queries);
  made.emplace_back(entries, f);
  return *f;
}

void LookUp(benchmark::State& state, bool found) {
  const IndexFixture& index = Index(state.range(0));
  const auto* dir = reinterpret_cast<const quilt::cache::TCasheDir*>(index.cache);
  const std::vector<std::string>& names = found ? index.present : index.absent;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::optional<std::int32_t> at = dir->IndexOfName(names[i]);
    benchmark::DoNotOptimize(at);
    if (at.has_value() != found) std::abort();
    if (++i == names.size()) i = 0;
  }
  state.counters["entries"] = dir->Count();
}

void BM_IndexOfNamePresent(benchmark::State& state) { LookUp(state, true); }
void BM_IndexOfNameAbsent(benchmark::State& state) { LookUp(state, false); }
BENCHMARK(BM_IndexOfNamePresent)->Arg(1000)->Arg(kIndexEntries)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_IndexOfNameAbsent)->Arg(1000)->Arg(kIndexEntries)->Unit(benchmark::kNanosecond);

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

// A field of /proc/self/status in kB.
long StatusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::strtol(line.c_str() + length, nullptr, 10);
  }
  return -1;
}

// Child mode: the first connect of this process, timed, and the private
// (anonymous) and file-backed resident memory it added.
int ConnectOnce(const char* path) {
  const long anon = StatusKilobytes("RssAnon:");
  const long file = StatusKilobytes("RssFile:");
  const auto start = Clock::now();
  quilt_cache* cache = _ConnectToCashe(path);
  const double seconds = Seconds(Clock::now() - start);
  std::printf("%.6f %ld %ld %d\n", seconds, StatusKilobytes("RssAnon:") - anon,
              StatusKilobytes("RssFile:") - file, cache != nullptr ? 1 : 0);
  _DisconnectCashe(cache);
  return 0;
}

// The first connect in a fresh process, as a host sees it: each iteration
// starts this program anew to connect once (the file is in the page cache).
void BM_ConnectFresh(benchmark::State& state) {
  const std::string path = BigCache();
  const std::string output = Scratch() / "fresh.txt";
  std::string command = Quoted(fs::read_symlink("/proc/self/exe").string());
  command += " --connect-once ";
  command += Quoted(path);
  command += " > ";
  command += Quoted(output);
  double private_kb = 0, file_kb = 0;
  for (auto _ : state) {
    Run(command);
    std::ifstream in(output);
    double seconds = 0;
    long anon = 0, file = 0;
    int opened = 0;
    in >> seconds >> anon >> file >> opened;
    if (opened != 1) std::abort();
    state.SetIterationTime(seconds);
    private_kb += static_cast<double>(anon);
    file_kb += static_cast<double>(file);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["private_MB"] = private_kb / n / 1024.0;
  state.counters["file_MB"] = file_kb / n / 1024.0;
}
BENCHMARK(BM_ConnectFresh)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--connect-peak") == 0) return ConnectAndReport(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--connect-once") == 0) return ConnectOnce(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The scratch directory goes with the static objects at exit.
  return 0;
}
