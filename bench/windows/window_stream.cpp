// A stream of 512 x 512 map windows composed in one process by the tools'
// compositor (the WMS's and quilt window's), from the tile store
// `mosaic_bench --make-store` writes (8 x 8 photo-like tiles of zoom level 4).
//
//   window_stream STORE WINDOWS PASSES
//
// WINDOWS holds one window a line, "ratio x y": the zoom level's pixels per
// output pixel and the global pixel of its top-left corner. Prints, per ratio
// and way, the median over PASSES passes of the mean time per window in ms:
//   kept     decoded tiles kept between windows (warmed by one pass first),
//            decoded smaller where the window reduces them 2 or more times
//   fresh    nothing kept: each window decodes its tiles, smaller as above
//   kept_exact  decoded tiles kept, every tile decoded whole (warmed too)
//   exact    nothing kept, every tile decoded whole: the library's pixels
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "serve/compose.h"
#include "serve/decoded_tiles.h"
#include "serve/tile_source.h"

namespace {

constexpr int kZoom = 4;
constexpr double kWorld = 2048;
constexpr int kSide = 512;

struct Window {
  int ratio, x, y;
};

double Compose(const quilt::serve::TileSource& source, const std::vector<Window>& windows,
               bool reduce, quilt::serve::DecodedTiles* decoded) {
  quilt::platform::DecodedPicture picture;
  picture.width = picture.height = kSide;
  const auto start = std::chrono::steady_clock::now();
  for (const Window& w : windows) {
    picture.pixels.assign(kSide * kSide, 0xFFFFFFFFu);
    const quilt::serve::MapWindow window{w.x / kWorld,
                                         w.y / kWorld,
                                         (w.x + kSide * w.ratio) / kWorld,
                                         (w.y + kSide * w.ratio) / kWorld,
                                         kSide,
                                         kSide};
    quilt::serve::ComposeOptions options;
    options.zoom = kZoom;
    options.reduce = reduce;
    options.decoded = decoded;
    quilt::serve::ComposeLayer(source, quilt::serve::TileKind::kSatellite, window, 0xFFFFFF,
                               picture, options);
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return took.count() / static_cast<double>(windows.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: window_stream STORE WINDOWS PASSES\n");
    return 2;
  }
  const std::unique_ptr<quilt::serve::TileSource> source = quilt::serve::MakeStoreSource(argv[1]);
  std::map<int, std::vector<Window>> by_ratio;
  std::ifstream in(argv[2]);
  for (Window w{}; in >> w.ratio >> w.x >> w.y;) by_ratio[w.ratio].push_back(w);
  const int passes = std::max(1, std::atoi(argv[3]));
  for (const auto& [ratio, windows] : by_ratio) {
    quilt::serve::DecodedTiles kept(quilt::serve::kDecodedTilesBytes);
    quilt::serve::DecodedTiles kept_whole(quilt::serve::kDecodedTilesBytes);
    Compose(*source, windows, true, &kept);
    Compose(*source, windows, false, &kept_whole);
    std::map<std::string, std::vector<double>> times;
    for (int pass = 0; pass < passes; ++pass) {
      times["kept"].push_back(Compose(*source, windows, true, &kept));
      times["kept_exact"].push_back(Compose(*source, windows, false, &kept_whole));
      times["fresh"].push_back(Compose(*source, windows, true, nullptr));
      times["exact"].push_back(Compose(*source, windows, false, nullptr));
    }
    for (auto& [way, values] : times) {
      std::sort(values.begin(), values.end());
      std::printf("quilt_%s %d %.4f\n", way.c_str(), ratio, values[values.size() / 2]);
    }
  }
  return 0;
}
