// Cost per call of the geometry exports at zoom level 18, each beside a
// reference that does only the maths: an out-of-line function with the same
// arguments and outputs that makes the same libm calls on the same inputs,
// fed and followed by the same arithmetic, with the zoom level's scale values
// precomputed and nothing around it (no zoom check, no saturation, no
// guard). The ratio export / reference is the overhead beyond the maths.
// The two angle conversions also run beside a plain loop: the same formula
// written out in the benchmark's loop body, with nothing called but libm.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "quilt/quilt.h"

namespace {

constexpr int32_t kZoom = 18;
constexpr std::size_t kInputs = 1024;  // a power of two: index with a mask
constexpr double kPi = std::numbers::pi;

// Scale values of zoom level 18, rounded to single precision as the exports do.
constexpr float kMapSize = 33554432.0f;
constexpr float kHalf = 16777216.0f;
const float kKx = static_cast<float>(kMapSize * (1.0 / 360.0));
const float kKy = static_cast<float>(kMapSize * (1.0 / (2.0 * kPi)));

// The maths alone. Pixels are positive here, so truncation is the floor of the
// pixel exports; a tile index is floored as such.
namespace reference {

[[gnu::noinline]] void BitmapCoord(int32_t* x, int32_t* y, float latitude, float longitude) {
  const double phi = static_cast<double>(latitude) * (1.0 / 180) * kPi;
  const double s = static_cast<float>(std::sin(phi));
  *x = static_cast<int32_t>(static_cast<float>(static_cast<double>(longitude) * kKx + kHalf));
  const double l = std::log((1.0 + s) / (1.0 - s));
  *y = static_cast<int32_t>(static_cast<float>(kHalf - l * 0.5 * kKy));
}

[[gnu::noinline]] void AngleCoord(float* latitude, float* longitude, int32_t x, int32_t y) {
  const float t = static_cast<float>((y - static_cast<double>(kHalf)) / -kKy);
  *longitude = static_cast<float>((x - static_cast<double>(kHalf)) / kKx);
  const double a = std::atan(std::exp(static_cast<double>(t)));
  *latitude = static_cast<float>((2.0 * a - kPi / 2) * 180.0 * (1.0 / kPi));
}

[[gnu::noinline]] void BlockNum(int32_t* column, int32_t* row, int32_t* ox, int32_t* oy, int32_t x,
                                int32_t y) {
  *column = static_cast<int32_t>(std::floor(static_cast<float>(x * 0.00390625)));
  *row = static_cast<int32_t>(std::floor(static_cast<float>(y * 0.00390625)));
  *ox = x - 256 * *column;
  *oy = y - 256 * *row;
}

[[gnu::noinline]] int32_t Discret(float latitude) {
  const double c = std::cos(static_cast<double>(latitude) * kPi * (1.0 / 180));
  const float g = static_cast<float>(c * 637103232.0f);
  return static_cast<int32_t>(static_cast<double>(g) / kKy);
}

// No libm call: one letter per level from the index bits.
[[gnu::noinline]] void BlockName(int32_t column, int32_t row, char* name) {
  const auto c = static_cast<uint32_t>(column);
  const auto r = static_cast<uint32_t>(row);
  name[0] = 't';
  for (int level = 1; level < kZoom; ++level) {
    const int bit = kZoom - 1 - level;
    name[level] = "qrts"[((r >> bit) & 1u) * 2 + ((c >> bit) & 1u)];
  }
  name[kZoom] = '\0';
}

}  // namespace reference

struct Inputs {
  std::vector<float> latitude, longitude;
  std::vector<int32_t> x, y, column, row;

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
    }
  }
};

const Inputs& In() {
  static const Inputs inputs;
  return inputs;
}

// Runs body(inputs, i) once per iteration, cycling through the inputs.
template <class Body>
void Loop(benchmark::State& state, Body body) {
  const Inputs& in = In();
  std::size_t i = 0;
  for (auto _ : state) {
    body(in, i);
    i = (i + 1) & (kInputs - 1);
  }
}

void BM_GetBitmapCoord(benchmark::State& state) {
  Loop(state, [&](const Inputs& in, std::size_t i) {
    int32_t x, y;
    _GetBitmapCoord(&x, &y, in.latitude[i], in.longitude[i], kZoom);
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
  });
}

void BM_GetBitmapCoord_Reference(benchmark::State& state) {
  Loop(state, [&](const Inputs& in, std::size_t i) {
    int32_t x, y;
    reference::BitmapCoord(&x, &y, in.latitude[i], in.longitude[i]);
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
  });
}

void BM_GetAngleCoord(benchmark::State& state) {
  Loop(state, [&](const Inputs& in, std::size_t i) {
    float latitude, longitude;
    _GetAngleCoord(&latitude, &longitude, in.x[i], in.y[i], kZoom);
    benchmark::DoNotOptimize(latitude);
    benchmark::DoNotOptimize(longitude);
  });
}

void BM_GetAngleCoord_Reference(benchmark::State& state) {
  Loop(state, [&](const Inputs& in, std::size_t i) {
    float latitude, longitude;
    reference::AngleCoord(&latitude, &longitude, in.x[i], in.y[i]);
    benchmark::DoNotOptimize(latitude);
    benchmark::DoNotOptimize(longitude);
  });
}

// The formula of each angle conversion written out in the loop body.
void BM_GetBitmapCoord_PlainLoop(benchmark::State& state) {
  Loop(state, [&](const Inputs& in, std::size_t i) {
    const double phi = static_cast<double>(in.latitude[i]) * (1.0 / 180) * kPi;
    const double s = static_cast<float>(std::sin(phi));
    const auto x = static_cast<int32_t>(
        static_cast<float>(static_cast<double>(in.longitude[i]) * kKx + kHalf));
    const double l = std::log((1.0 + s) / (1.0 - s));
    const auto y = static_cast<int32_t>(static_cast<float>(kHalf - l * 0.5 * kKy));
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
  });
}

void BM_GetAngleCoord_PlainLoop(benchmark::State& state) {
  Loop(state, [&](const Inputs& in, std::size_t i) {
    const float t = static_cast<float>((in.y[i] - static_cast<double>(kHalf)) / -kKy);
    const float longitude = static_cast<float>((in.x[i] - static_cast<double>(kHalf)) / kKx);
    const double a = std::atan(std::exp(static_cast<double>(t)));
    const float latitude = static_cast<float>((2.0 * a - kPi / 2) * 180.0 * (1.0 / kPi));
    benchmark::DoNotOptimize(latitude);
    benchmark::DoNotOptimize(longitude);
  });
}

void BM_GetBlockNum(benchmark::State& state) {
  Loop(state, [&](const Inputs& in, std::size_t i) {
    int32_t column, row, ox, oy;
    _GetBlockNum(&column, &row, &ox, &oy, in.x[i], in.y[i], kZoom);
    benchmark::DoNotOptimize(column);
    benchmark::DoNotOptimize(row);
    benchmark::DoNotOptimize(ox);
    benchmark::DoNotOptimize(oy);
  });
}

void BM_GetBlockNum_Reference(benchmark::State& state) {
  Loop(state, [&](const Inputs& in, std::size_t i) {
    int32_t column, row, ox, oy;
    reference::BlockNum(&column, &row, &ox, &oy, in.x[i], in.y[i]);
    benchmark::DoNotOptimize(column);
    benchmark::DoNotOptimize(row);
    benchmark::DoNotOptimize(ox);
    benchmark::DoNotOptimize(oy);
  });
}

void BM_GetDiscret(benchmark::State& state) {
  Loop(state, [&](const Inputs& in, std::size_t i) {
    benchmark::DoNotOptimize(_GetDiscret(in.latitude[i], in.longitude[i], kZoom));
  });
}

void BM_GetDiscret_Reference(benchmark::State& state) {
  Loop(state, [&](const Inputs& in, std::size_t i) {
    benchmark::DoNotOptimize(reference::Discret(in.latitude[i]));
  });
}

void BM_GetBlockName(benchmark::State& state) {
  char name[kZoom + 1];
  Loop(state, [&](const Inputs& in, std::size_t i) {
    _GetBlockName(in.column[i], in.row[i], kZoom, name);
    benchmark::DoNotOptimize(name);
    benchmark::ClobberMemory();
  });
}

void BM_GetBlockName_Reference(benchmark::State& state) {
  char name[kZoom + 1];
  Loop(state, [&](const Inputs& in, std::size_t i) {
    reference::BlockName(in.column[i], in.row[i], name);
    benchmark::DoNotOptimize(name);
    benchmark::ClobberMemory();
  });
}

}  // namespace

BENCHMARK(BM_GetBitmapCoord);
BENCHMARK(BM_GetBitmapCoord_Reference);
BENCHMARK(BM_GetBitmapCoord_PlainLoop);
BENCHMARK(BM_GetAngleCoord);
BENCHMARK(BM_GetAngleCoord_Reference);
BENCHMARK(BM_GetAngleCoord_PlainLoop);
BENCHMARK(BM_GetBlockNum);
BENCHMARK(BM_GetBlockNum_Reference);
BENCHMARK(BM_GetDiscret);
BENCHMARK(BM_GetDiscret_Reference);
BENCHMARK(BM_GetBlockName);
BENCHMARK(BM_GetBlockName_Reference);

BENCHMARK_MAIN();
