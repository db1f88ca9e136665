// The stretched copy alone on random pixels: the reductions of the windows
// (768, 1024 and 1536 pixels onto 512), a reduction by a ratio with no common
// divisor to speak of (1535 onto 512), a fractional enlargement (341 onto
// 512) and the window's enlargement by 2 (256 onto 512). Items are
// destination pixels.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/blit.h"

namespace {

constexpr int kSide = 512;

void BM_StretchCopy(benchmark::State& state) {
  const auto source_side = static_cast<int>(state.range(0));
  std::vector<std::uint32_t> in(static_cast<std::size_t>(source_side) * source_side);
  std::mt19937 random(1);
  for (auto& p : in) p = random();
  std::vector<std::uint32_t> out(static_cast<std::size_t>(kSide) * kSide);
  const quilt::platform::Surface source{in.data(), source_side, source_side,
                                        static_cast<std::ptrdiff_t>(source_side) * 4};
  const quilt::platform::Surface destination{out.data(), kSide, kSide,
                                             static_cast<std::ptrdiff_t>(kSide) * 4};
  for (auto _ : state) {
    quilt::platform::StretchCopy(destination, {0, 0, kSide, kSide}, source,
                                 {0, 0, source_side, source_side});
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

BENCHMARK(BM_StretchCopy)
    ->Arg(768)
    ->Arg(1024)
    ->Arg(1536)
    ->Arg(1535)
    ->Arg(341)
    ->Arg(256)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
