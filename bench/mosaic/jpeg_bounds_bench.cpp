// What a hostile tile costs to decode, beside a normal 256 x 256 tile (a
// photo-like one, as the mosaic benchmark's): the
// scan bomb (a 4096 x 4096 progressive file of over a thousand scans), a
// 4096 x 4096 progressive file, and the worst that the bounds still let
// through at 256 and 1024 pixels. Each case is decoded as the mosaic does
// (the first 256 rows), 7 rounds; prints the median, the spread, the ratio
// to the normal tile, and the growth of the peak resident size. Then an
// 8 x 8 rectangle and a 512 x 512 window at ratio 1.5 drawn from tile stores
// whose every tile is one of them, beside the same over normal tiles.
//
//   jpeg_bounds_bench
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "mosaic/photo_tile.h"
#include "platform/jpeg.h"
#include "quilt/host.hpp"
#include "quilt/quilt.h"
#include "support/jpeg_fixture.h"

namespace {

constexpr int kRounds = 7;

// Kilobytes of a "Vm...:" line of /proc/self/status.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Resets the peak resident size to the current one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Case {
  const char* what;
  std::string bytes;
};

std::uint32_t Colour(int bx, int by) {
  return static_cast<std::uint32_t>(((bx * 37) & 0xFF) << 16 | ((by * 53) & 0xFF) << 8 |
                                    ((bx + by) * 11 & 0xFF));
}

// Median milliseconds of `rounds` runs of `run`, and the spread.
template <class Run>
std::vector<double> Time(int rounds, Run run) {
  std::vector<double> ms;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

// A tile store of zoom level 4 (8 x 8 tiles) whose every tile is `tile`.
void WriteStore(const std::filesystem::path& root, const std::string& tile) {
  const std::filesystem::path folder = root / "4";
  std::filesystem::create_directories(folder);
  for (int row = 0; row < 8; ++row) {
    for (int column = 0; column < 8; ++column) {
      char name[32];
      _GetBlockName(column, row, 4, name);
      std::ofstream(folder / (std::string(name) + ".jpg"), std::ios::binary) << tile;
    }
  }
}

}  // namespace

int main() {
  using quilt::testing::EncodeProgressiveJpeg;
  std::printf("encoding the cases (the scan bomb takes a while)...\n");
  std::vector<Case> cases;
  cases.push_back({"normal 256x256 photo tile (reference)", PhotoTile(3, 5)});
  cases.push_back({"256x256 progressive, 10 scans", EncodeProgressiveJpeg(256, 256, Colour, 0)});
  cases.push_back(
      {"256x256 progressive, 190 scans (256 allowed)", EncodeProgressiveJpeg(256, 256, Colour, 1)});
  cases.push_back({"256x256 progressive, 1140 scans", EncodeProgressiveJpeg(256, 256, Colour, 6)});
  cases.push_back({"1024x1024 baseline", quilt::testing::EncodeJpeg(1024, 1024, Colour)});
  cases.push_back(
      {"1024x1024 progressive, 10 scans", EncodeProgressiveJpeg(1024, 1024, Colour, 0)});
  cases.push_back(
      {"1024x1024 progressive, 1140 scans", EncodeProgressiveJpeg(1024, 1024, Colour, 6)});
  cases.push_back(
      {"4096x4096 progressive, 10 scans", EncodeProgressiveJpeg(4096, 4096, Colour, 0)});
  cases.push_back(
      {"4096x4096 scan bomb, 1140 scans", EncodeProgressiveJpeg(4096, 4096, Colour, 6)});

  double reference = 0;
  std::printf("%-48s %9s %8s %10s %8s %8s %s\n", "tile", "bytes", "decodes", "median ms", "spread",
              "ratio", "extra peak MB");
  for (const Case& c : cases) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(c.bytes.data()),
                                           c.bytes.size());
    std::vector<double> ms;
    bool decodes = false;
    long extra_kb = 0;
    for (int round = 0; round < kRounds; ++round) {
      quilt::platform::DecodedPicture picture;
      const long before = StatusKb("VmRSS:");
      ResetPeak();
      const auto start = std::chrono::steady_clock::now();
      decodes = quilt::platform::DecodeJpeg(bytes, picture, 256);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      extra_kb = std::max(extra_kb, StatusKb("VmHWM:") - before);
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    if (reference == 0) reference = median;
    std::printf("%-48s %9zu %8s %10.3f %3.0f-%3.0f%% %7.1fx %8.1f\n", c.what, c.bytes.size(),
                decodes ? "yes" : "refused", median, 100 * (ms.front() / median - 1),
                100 * (ms.back() / median - 1), median / reference, extra_kb / 1024.0);
  }

  // Whole compositions over stores of such tiles, 5 rounds each.
  std::string pattern = (std::filesystem::temp_directory_path() / "quilt-hostile-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  float latitude = 30.0f;
  while (_GetDiscret(latitude, -45, 4) % 2 != 0) latitude += 0.01f;
  const int resolution = _GetDiscret(latitude, -45, 4) * 3 / 2;
  const std::size_t picks[] = {0, 8, 7, 6, 3, 5};
  double render_reference = 0;
  double window_reference = 0;
  std::printf("\n%-48s %10s %10s %8s %10s %10s %8s\n", "store of 64 such tiles", "8x8 ms", "spread",
              "ratio", "window ms", "spread", "ratio");
  for (const std::size_t i : picks) {
    const std::filesystem::path root = dir / std::to_string(i);
    WriteStore(root, cases[i].bytes);
    quilt::Bitmap bitmap;
    const std::vector<double> render = Time(5, [&] {
      _CreateRectangleBitmap(0, 0, 7, 7, 4, nullptr, root.c_str(), 0, bitmap, 0, 0, "");
    });
    quilt::Bitmap window;
    window.SetWidth(512);
    window.SetHeight(512);
    const std::vector<double> shown = Time(5, [&] {
      _CreateRectangleBitmapDiscret(latitude, -45, 512, 512, resolution, 4, nullptr, root.c_str(),
                                    0, window, 0, 0, "");
    });
    const double r = render[render.size() / 2];
    const double w = shown[shown.size() / 2];
    if (render_reference == 0) {
      render_reference = r;
      window_reference = w;
    }
    std::printf("%-48s %10.2f %3.0f-%3.0f%% %7.1fx %10.2f %3.0f-%3.0f%% %7.1fx\n", cases[i].what, r,
                100 * (render.front() / r - 1), 100 * (render.back() / r - 1), r / render_reference,
                w, 100 * (shown.front() / w - 1), 100 * (shown.back() / w - 1),
                w / window_reference);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
