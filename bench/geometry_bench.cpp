// Cost per call of the geometry exports at zoom level 18, each beside a
// reference loop that makes only the libm calls the export makes, on the
// same inputs: the first call's argument is precomputed, and a call whose
// argument comes from another's result waits for it as in the export. The ratio export/reference is
// the overhead beyond the maths. The exports get 2^(z-1) by a shift, so the
// references make no pow call either; _GetBlockNum makes no libm call and
// _GetBlockName none at all, so theirs are the bare maths: two floors, and
// one table letter per level.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "quilt/quilt.h"

namespace {

constexpr int32_t kZoom = 18;
constexpr std::size_t kInputs = 1024;  // a power of two: index with a mask

struct Inputs {
  std::vector<float> latitude, longitude;
  std::vector<int32_t> x, y, column, row;
  // The arguments the exports hand to libm for those inputs.
  std::vector<double> sin_arg, exp_arg, cos_arg;
  std::vector<float> floor_x, floor_y;

  Inputs() {
    for (std::size_t i = 0; i < kInputs; ++i) {
      const float lat = -80.0f + 160.0f * static_cast<float>(i) / kInputs;
      const float lon = -179.0f + 358.0f * static_cast<float>((i * 617) % kInputs) / kInputs;
      latitude.push_back(lat);
      longitude.push_back(lon);
      int32_t px, py;
      _GetBitmapCoord(&px, &py, lat, lon, kZoom);
      x.push_back(px);
      y.push_back(py);
      column.push_back(px / 256);
      row.push_back(py / 256);
      const double phi = static_cast<double>(lat) * (1.0 / 180) * std::numbers::pi;
      sin_arg.push_back(phi);
      exp_arg.push_back(static_cast<float>((py - 16777216.0) / -5340353.5));
      cos_arg.push_back(static_cast<double>(lat) * std::numbers::pi * (1.0 / 180));
      floor_x.push_back(static_cast<float>(px * 0.00390625));
      floor_y.push_back(static_cast<float>(py * 0.00390625));
    }
  }
};

const Inputs& In() {
  static const Inputs inputs;
  return inputs;
}

void BM_GetBitmapCoord(benchmark::State& state) {
  const Inputs& in = In();
  std::size_t i = 0;
  for (auto _ : state) {
    int32_t x, y;
    _GetBitmapCoord(&x, &y, in.latitude[i], in.longitude[i], kZoom);
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
    i = (i + 1) & (kInputs - 1);
  }
}

void BM_GetBitmapCoord_Reference(benchmark::State& state) {
  const Inputs& in = In();
  std::size_t i = 0;
  for (auto _ : state) {
    // log takes a value of sin's result, so the two calls run one after the other.
    const double s = static_cast<float>(std::sin(in.sin_arg[i]));
    benchmark::DoNotOptimize(std::log((1.0 + s) / (1.0 - s)));
    i = (i + 1) & (kInputs - 1);
  }
}

void BM_GetAngleCoord(benchmark::State& state) {
  const Inputs& in = In();
  std::size_t i = 0;
  for (auto _ : state) {
    float latitude, longitude;
    _GetAngleCoord(&latitude, &longitude, in.x[i], in.y[i], kZoom);
    benchmark::DoNotOptimize(latitude);
    benchmark::DoNotOptimize(longitude);
    i = (i + 1) & (kInputs - 1);
  }
}

void BM_GetAngleCoord_Reference(benchmark::State& state) {
  const Inputs& in = In();
  std::size_t i = 0;
  for (auto _ : state) {
    const double e = std::exp(in.exp_arg[i]);
    benchmark::DoNotOptimize(std::atan(e));
    i = (i + 1) & (kInputs - 1);
  }
}

void BM_GetBlockNum(benchmark::State& state) {
  const Inputs& in = In();
  std::size_t i = 0;
  for (auto _ : state) {
    int32_t column, row, ox, oy;
    _GetBlockNum(&column, &row, &ox, &oy, in.x[i], in.y[i], kZoom);
    benchmark::DoNotOptimize(column);
    benchmark::DoNotOptimize(row);
    benchmark::DoNotOptimize(ox);
    benchmark::DoNotOptimize(oy);
    i = (i + 1) & (kInputs - 1);
  }
}

// The export makes no libm call; its maths is two floors of single values.
void BM_GetBlockNum_Reference(benchmark::State& state) {
  const Inputs& in = In();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::floor(in.floor_x[i]));
    benchmark::DoNotOptimize(std::floor(in.floor_y[i]));
    i = (i + 1) & (kInputs - 1);
  }
}

void BM_GetDiscret(benchmark::State& state) {
  const Inputs& in = In();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(_GetDiscret(in.latitude[i], in.longitude[i], kZoom));
    i = (i + 1) & (kInputs - 1);
  }
}

void BM_GetDiscret_Reference(benchmark::State& state) {
  const Inputs& in = In();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::cos(in.cos_arg[i]));
    i = (i + 1) & (kInputs - 1);
  }
}

void BM_GetBlockName(benchmark::State& state) {
  const Inputs& in = In();
  std::size_t i = 0;
  char name[kZoom + 1];
  for (auto _ : state) {
    _GetBlockName(in.column[i], in.row[i], kZoom, name);
    benchmark::DoNotOptimize(name);
    benchmark::ClobberMemory();
    i = (i + 1) & (kInputs - 1);
  }
}

void BM_GetBlockName_Reference(benchmark::State& state) {
  const Inputs& in = In();
  std::size_t i = 0;
  char name[kZoom + 1];
  for (auto _ : state) {
    const auto c = static_cast<uint32_t>(in.column[i]);
    const auto r = static_cast<uint32_t>(in.row[i]);
    name[0] = 't';
    for (int level = 1; level < kZoom; ++level) {
      const int bit = kZoom - 1 - level;
      name[level] = "qrts"[((r >> bit) & 1u) * 2 + ((c >> bit) & 1u)];
    }
    name[kZoom] = '\0';
    benchmark::DoNotOptimize(name);
    benchmark::ClobberMemory();
    i = (i + 1) & (kInputs - 1);
  }
}

}  // namespace

BENCHMARK(BM_GetBitmapCoord);
BENCHMARK(BM_GetBitmapCoord_Reference);
BENCHMARK(BM_GetAngleCoord);
BENCHMARK(BM_GetAngleCoord_Reference);
BENCHMARK(BM_GetBlockNum);
BENCHMARK(BM_GetBlockNum_Reference);
BENCHMARK(BM_GetDiscret);
BENCHMARK(BM_GetDiscret_Reference);
BENCHMARK(BM_GetBlockName);
BENCHMARK(BM_GetBlockName_Reference);

BENCHMARK_MAIN();
