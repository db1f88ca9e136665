// Composition of 1 x 1, 2 x 2 and 8 x 8 rectangles (the last 64 tiles,
// 2048 x 2048 pixels, the whole map of zoom level 4) from a compact cache and
// from the tile store, beside the reference: libjpeg-turbo decoding the same
// tiles from memory into the same 32-bit pixels, with nothing else. The ratio
// composition / reference is the cost of the mosaic beyond decoding. Also
// 512 x 512 windows at ratios 1 (at a tile corner), 1.5, 2, 3 and 1/2.
//
//   mosaic_bench --make-store=DIR   writes DIR/store (the 64 tiles) and DIR/tiles.qcf
//   mosaic_bench --store=DIR [benchmark flags]
//   mosaic_bench --windows          prints the window cases for pillow_compose.py
//   mosaic_bench --store=DIR --peak-memory
//                                   one composition from the cache; prints the
//                                   growth of the peak resident size it caused
// Without --store the tiles are made in a temporary folder first.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>  // after <cstdio>: it needs FILE
// clang-format on

#include "mosaic/photo_tile.h"
#include "quilt/host.hpp"
#include "quilt/quilt.h"
#include "support/scratch.h"

namespace {

constexpr int kZoom = 4;  // 8 x 8 tiles: the whole map
constexpr int kSide = 8;

std::filesystem::path g_dir;

std::string TileName(int column, int row) {
  char name[32];
  _GetBlockName(column, row, kZoom, name);
  return name;
}

std::filesystem::path StoreRoot() { return g_dir / "store"; }
std::filesystem::path CachePath() { return g_dir / "tiles.qcf"; }

void MakeStore() {
  const std::filesystem::path folder = StoreRoot() / std::to_string(kZoom);
  for (int row = 0; row < kSide; ++row)
    for (int column = 0; column < kSide; ++column)
      if (!quilt::testing::WriteFile(folder / (TileName(column, row) + ".jpg"),
                                     PhotoTile(column, row))) {
        std::fprintf(stderr, "could not write the store in %s\n", folder.c_str());
        std::exit(1);
      }
  std::filesystem::remove(CachePath());
  if (_CreateCompactCashe(StoreRoot().c_str(), CachePath().c_str()) != 0) {
    std::fprintf(stderr, "could not build %s\n", CachePath().c_str());
    std::exit(1);
  }
}

std::vector<std::string> ReadTiles() {
  std::vector<std::string> tiles;
  for (int row = 0; row < kSide; ++row)
    for (int column = 0; column < kSide; ++column)
      tiles.push_back(quilt::testing::ReadFile(StoreRoot() / std::to_string(kZoom) /
                                               (TileName(column, row) + ".jpg")));
  return tiles;
}

// The reference: libjpeg-turbo alone, the tiles of the side x side square at
// the map's corner each decoded from memory into one 256 x 256 buffer of
// 32-bit pixels, with no composition at all.
void DecodeAlone(const std::vector<std::string>& tiles, int side,
                 std::vector<std::uint32_t>& picture) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&cinfo);
  for (int row = 0; row < side; ++row)
    for (int column = 0; column < side; ++column) {
      const std::string& bytes = tiles[static_cast<std::size_t>(row * kSide + column)];
      jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      jpeg_read_header(&cinfo, TRUE);
      cinfo.out_color_space = JCS_EXT_BGRA;
      jpeg_start_decompress(&cinfo);
      while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW line = reinterpret_cast<JSAMPROW>(picture.data() + cinfo.output_scanline * 256);
        jpeg_read_scanlines(&cinfo, &line, 1);
      }
      jpeg_finish_decompress(&cinfo);
    }
  jpeg_destroy_decompress(&cinfo);
}

// Argument: the side of the square, 1, 2 or 8 tiles.
void BM_DecodeAlone(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const std::vector<std::string> tiles = ReadTiles();
  std::vector<std::uint32_t> picture(256 * 256);
  for (auto _ : state) {
    DecodeAlone(tiles, side, picture);
    benchmark::DoNotOptimize(picture.data());
  }
  state.SetItemsProcessed(state.iterations() * side * side);
}

void BM_ComposeFromCache(benchmark::State& state) {
  const int last = static_cast<int>(state.range(0)) - 1;
  quilt_cache* cache = _ConnectToCashe(CachePath().c_str());
  if (cache == nullptr) {
    state.SkipWithError("no cache");
    return;
  }
  quilt::Bitmap bitmap;
  for (auto _ : state) {
    _CreateRectangleBitmap(0, 0, last, last, kZoom, cache, "", 0, bitmap, 0, 0, "");
    benchmark::DoNotOptimize(bitmap.Row(0));
  }
  state.SetItemsProcessed(state.iterations() * (last + 1) * (last + 1));
  _DisconnectCashe(cache);
}

void BM_ComposeFromStore(benchmark::State& state) {
  const int last = static_cast<int>(state.range(0)) - 1;
  quilt::Bitmap bitmap;
  const std::string root = StoreRoot().string();
  for (auto _ : state) {
    _CreateRectangleBitmap(0, 0, last, last, kZoom, nullptr, root.c_str(), 0, bitmap, 0, 0, "");
    benchmark::DoNotOptimize(bitmap.Row(0));
  }
  state.SetItemsProcessed(state.iterations() * (last + 1) * (last + 1));
}

// The window cases: 512 x 512 output at a ratio of resolution to native
// resolution, its top-left corner at a tile corner (aligned) or inside a tile.
struct WindowCase {
  const char* name;
  bool aligned;
  int numerator, denominator;
};
constexpr WindowCase kWindows[] = {
    {"aligned_ratio_1", true, 1, 1}, {"ratio_1.5", false, 3, 2}, {"ratio_2", false, 2, 1},
    {"ratio_3", false, 3, 1},        {"ratio_1/2", false, 1, 2},
};
constexpr int kWindowSide = 512;

struct WindowPlace {
  float latitude, longitude;
  int resolution;
};

WindowPlace PlaceOf(const WindowCase& w) {
  WindowPlace place{};
  if (w.aligned) {
    // The corner of tile (2, 2) whose angle maps back to that very pixel.
    _GetAngleCoord(&place.latitude, &place.longitude, 512, 512, kZoom);
  } else {
    // Inside tile (1, 1), far enough from the map's edge for a 1536-pixel source.
    place.latitude = 72.0f;
    place.longitude = -130.0f;
  }
  // A latitude whose native resolution divides by the denominator, nudged
  // only off the aligned corner's exact angle when it must be.
  while (_GetDiscret(place.latitude, place.longitude, kZoom) % w.denominator != 0)
    place.latitude += 0.01f;
  place.resolution =
      _GetDiscret(place.latitude, place.longitude, kZoom) / w.denominator * w.numerator;
  return place;
}

// Argument: the index in kWindows.
void Window(benchmark::State& state, quilt_cache* cache, const char* root) {
  const WindowCase& w = kWindows[state.range(0)];
  const WindowPlace place = PlaceOf(w);
  quilt::Bitmap bitmap;
  bitmap.SetWidth(kWindowSide);
  bitmap.SetHeight(kWindowSide);
  state.SetLabel(w.name);
  for (auto _ : state) {
    _CreateRectangleBitmapDiscret(place.latitude, place.longitude, kWindowSide, kWindowSide,
                                  place.resolution, kZoom, cache, root, 0, bitmap, 0, 0, "");
    benchmark::DoNotOptimize(bitmap.Row(0));
  }
}

void BM_WindowFromCache(benchmark::State& state) {
  quilt_cache* cache = _ConnectToCashe(CachePath().c_str());
  if (cache == nullptr) {
    state.SkipWithError("no cache");
    return;
  }
  Window(state, cache, "");
  _DisconnectCashe(cache);
}

void BM_WindowFromStore(benchmark::State& state) {
  const std::string root = StoreRoot().string();
  Window(state, nullptr, root.c_str());
}

// Prints each window case as Pillow needs it: name, the source's global
// pixel, its extent (truncated as the window takes it), the output extent and
// the tile rectangle (first and last column and row).
int PrintWindows() {
  for (const WindowCase& w : kWindows) {
    const WindowPlace place = PlaceOf(w);
    const int native = _GetDiscret(place.latitude, place.longitude, kZoom);
    const float ratio = static_cast<float>(static_cast<double>(place.resolution) / native);
    const auto source =
        static_cast<int>(static_cast<float>(kWindowSide * static_cast<double>(ratio)));
    int x = 0, y = 0;
    _GetBitmapCoord(&x, &y, place.latitude, place.longitude, kZoom);
    if (w.aligned && (x % 256 != 0 || y % 256 != 0)) {
      std::fprintf(stderr, "the aligned window is not at a tile corner: %d, %d\n", x, y);
      return 1;
    }
    // The tile rectangle the window composes, as the window works it out.
    const int first_column = x / 256, first_row = y / 256;
    const int last_column =
        static_cast<int>(first_column + static_cast<double>(source) / 256.0 + 1.0);
    const int last_row = static_cast<int>(first_row + static_cast<double>(source) / 256.0 + 1.0);
    std::printf("%s %d %d %d %d %d %d %d %d %d %d\n", w.name, x, y, source, source, kWindowSide,
                kWindowSide, first_column, first_row, last_column, last_row);
  }
  return 0;
}

BENCHMARK(BM_DecodeAlone)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComposeFromCache)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComposeFromStore)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowFromCache)
    ->DenseRange(0, std::size(kWindows) - 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowFromStore)
    ->DenseRange(0, std::size(kWindows) - 1)
    ->Unit(benchmark::kMillisecond);

long StatusKilobytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length + 1);
  return -1;
}

// Peak resident growth of one 8 x 8 composition from the cache, into a new
// bitmap, and of one large window: the peak is reset (clear_refs 5) just
// before each call.
int PeakMemory() {
  quilt_cache* cache = _ConnectToCashe(CachePath().c_str());
  if (cache == nullptr) return 1;
  quilt::Bitmap bitmap;
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusKilobytes("VmRSS:");
  _CreateRectangleBitmap(0, 0, 7, 7, kZoom, cache, "", 0, bitmap, 0, 0, "");
  const long peak = StatusKilobytes("VmHWM:");
  const double bitmap_mb = 2048.0 * 2048 * 4 / (1 << 20);
  const double growth_mb = (peak - before) / 1024.0;
  // A 2048 x 2048 window at ratio 3 into a bitmap of that extent made
  // beforehand: its source is 6144 x 6144 pixels (144 MB as one bitmap).
  const WindowPlace place = PlaceOf({"ratio_3", false, 3, 1});
  quilt::Bitmap window;
  if (!window.SetWidth(2048) || !window.SetHeight(2048)) return 1;
  std::ofstream("/proc/self/clear_refs") << "5";
  const long window_before = StatusKilobytes("VmRSS:");
  _CreateRectangleBitmapDiscret(place.latitude, place.longitude, 2048, 2048, place.resolution,
                                kZoom, cache, "", 0, window, 0, 0, "");
  const long window_peak = StatusKilobytes("VmHWM:");
  _DisconnectCashe(cache);
  std::printf("peak_growth_mb %.2f bitmap_mb %.2f goal_mb %.2f window_growth_mb %.2f\n", growth_mb,
              bitmap_mb, 1.5 * bitmap_mb + 8, (window_peak - window_before) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool peak = false;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--make-store=", 0) == 0) {
      g_dir = arg.substr(13);
      MakeStore();
      return 0;
    }
    if (arg.rfind("--store=", 0) == 0) {
      g_dir = arg.substr(8);
    } else if (arg == "--peak-memory") {
      peak = true;
    } else if (arg == "--windows") {
      return PrintWindows();
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::optional<quilt::testing::ScratchDir> temporary;
  if (g_dir.empty()) {
    temporary.emplace("quilt-mosaic-bench");
    g_dir = temporary->path();
    MakeStore();
  }
  int status = 0;
  if (peak) {
    status = PeakMemory();
  } else {
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  return status;
}
