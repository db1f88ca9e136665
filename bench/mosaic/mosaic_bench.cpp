// Composition of an 8 x 8 rectangle (64 tiles, 2048 x 2048 pixels) at zoom
// level 4 from a compact cache and from the tile store, beside the
// reference: libjpeg-turbo decoding the same 64 tiles from memory into the
// same 32-bit pixels, with nothing else. The ratio composition / reference is
// the cost of the mosaic beyond decoding. Also a 512 x 512 window at ratio 1.5.
//
//   mosaic_bench --make-store=DIR   writes DIR/store (the 64 tiles) and DIR/tiles.qcf
//   mosaic_bench --store=DIR [benchmark flags]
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

// The reference: libjpeg-turbo alone, each tile decoded from memory into one
// 256 x 256 buffer of 32-bit pixels, with no composition at all.
void DecodeAlone(const std::vector<std::string>& tiles, std::vector<std::uint32_t>& picture) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&cinfo);
  for (int t = 0; t < kSide * kSide; ++t) {
    const std::string& bytes = tiles[static_cast<std::size_t>(t)];
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = reinterpret_cast<JSAMPROW>(picture.data() + cinfo.output_scanline * 256);
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
}

void BM_DecodeAlone(benchmark::State& state) {
  const std::vector<std::string> tiles = ReadTiles();
  std::vector<std::uint32_t> picture(256 * 256);
  for (auto _ : state) {
    DecodeAlone(tiles, picture);
    benchmark::DoNotOptimize(picture.data());
  }
  state.SetItemsProcessed(state.iterations() * 64);
}

void BM_ComposeFromCache(benchmark::State& state) {
  quilt_cache* cache = _ConnectToCashe(CachePath().c_str());
  if (cache == nullptr) {
    state.SkipWithError("no cache");
    return;
  }
  quilt::Bitmap bitmap;
  for (auto _ : state) {
    _CreateRectangleBitmap(0, 0, 7, 7, kZoom, cache, "", 0, bitmap, 0, 0, "");
    benchmark::DoNotOptimize(bitmap.Row(0));
  }
  state.SetItemsProcessed(state.iterations() * 64);
  _DisconnectCashe(cache);
}

void BM_ComposeFromStore(benchmark::State& state) {
  quilt::Bitmap bitmap;
  const std::string root = StoreRoot().string();
  for (auto _ : state) {
    _CreateRectangleBitmap(0, 0, 7, 7, kZoom, nullptr, root.c_str(), 0, bitmap, 0, 0, "");
    benchmark::DoNotOptimize(bitmap.Row(0));
  }
  state.SetItemsProcessed(state.iterations() * 64);
}

// 512 x 512 output at ratio 1.5: a 768 x 768 source from the middle of the
// map, composed from the cache (up to 5 x 5 tiles) and reduced.
void BM_Window512Ratio15(benchmark::State& state) {
  quilt_cache* cache = _ConnectToCashe(CachePath().c_str());
  if (cache == nullptr) {
    state.SkipWithError("no cache");
    return;
  }
  // A latitude whose native resolution is even, so that 1.5 times it is whole.
  float latitude = 30.0f;
  while (_GetDiscret(latitude, -45, kZoom) % 2 != 0) latitude += 0.01f;
  const int resolution = _GetDiscret(latitude, -45, kZoom) * 3 / 2;
  quilt::Bitmap bitmap;
  bitmap.SetWidth(512);
  bitmap.SetHeight(512);
  for (auto _ : state) {
    _CreateRectangleBitmapDiscret(latitude, -45, 512, 512, resolution, kZoom, cache, "", 0, bitmap,
                                  0, 0, "");
    benchmark::DoNotOptimize(bitmap.Row(0));
  }
  _DisconnectCashe(cache);
}

BENCHMARK(BM_DecodeAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComposeFromCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComposeFromStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Window512Ratio15)->Unit(benchmark::kMillisecond);

long StatusKilobytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length + 1);
  return -1;
}

// Peak resident growth of one 8 x 8 composition from the cache, into a new
// bitmap: the peak is reset (clear_refs 5) just before the call.
int PeakMemory() {
  quilt_cache* cache = _ConnectToCashe(CachePath().c_str());
  if (cache == nullptr) return 1;
  quilt::Bitmap bitmap;
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusKilobytes("VmRSS:");
  _CreateRectangleBitmap(0, 0, 7, 7, kZoom, cache, "", 0, bitmap, 0, 0, "");
  const long peak = StatusKilobytes("VmHWM:");
  _DisconnectCashe(cache);
  const double bitmap_mb = 2048.0 * 2048 * 4 / (1 << 20);
  const double growth_mb = (peak - before) / 1024.0;
  std::printf("peak_growth_mb %.2f bitmap_mb %.2f goal_mb %.2f\n", growth_mb, bitmap_mb,
              1.5 * bitmap_mb + 8);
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
