// The tile encoders the tools have, on tiles given as files: bytes and
// encode time per tile for JPEG q85 (4:2:0, as `quilt tile` writes), PNG
// (libpng's defaults, as `quilt tile --kind map`), WebP lossy q75 and WebP
// lossless (libwebp's defaults, as `quilt tile --format webp [--lossless]`).
//   encode_bench ROUNDS TILE...
// Prints, per round and format, one line: "FORMAT BYTES_PER_TILE US_PER_TILE".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/jpeg.h"
#include "platform/png.h"
#include "platform/webp.h"
#include "serve/picture.h"

namespace {

using Encoder = std::function<bool(const std::vector<std::uint8_t>&, int, int, std::string&)>;

}  // namespace

int main(int argc, char** argv) {
  using namespace quilt;
  if (argc < 3) {
    std::fprintf(stderr, "usage: encode_bench ROUNDS TILE...\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  struct Tile {
    std::vector<std::uint8_t> rgb;
    int width, height;
  };
  std::vector<Tile> tiles;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    platform::DecodedPicture picture;
    if (!serve::DecodeTile(std::as_bytes(std::span(bytes)), picture)) {
      std::fprintf(stderr, "%s: does not decode\n", argv[i]);
      return 1;
    }
    tiles.push_back(Tile{platform::RgbOf(picture), picture.width, picture.height});
  }
  const std::pair<const char*, Encoder> formats[] = {
      {"jpeg-q85",
       [](const auto& rgb, int w, int h, std::string& out) {
         return platform::EncodeJpeg(rgb, w, h, 85, platform::Chroma::kHalf, out);
       }},
      {"png", [](const auto& rgb, int w, int h,
                 std::string& out) { return platform::EncodePng(rgb, w, h, out); }},
      {"webp-q75", [](const auto& rgb, int w, int h,
                      std::string& out) { return platform::EncodeWebp(rgb, w, h, {}, out); }},
      {"webp-lossless",
       [](const auto& rgb, int w, int h, std::string& out) {
         return platform::EncodeWebp(rgb, w, h, {.lossless = true}, out);
       }},
  };
  std::string out;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& [name, encode] : formats) {
      std::uint64_t bytes = 0;
      const auto start = std::chrono::steady_clock::now();
      for (const Tile& tile : tiles) {
        if (!encode(tile.rgb, tile.width, tile.height, out)) return 1;
        bytes += out.size();
      }
      const double us =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count();
      std::printf("%s %.0f %.0f\n", name, static_cast<double>(bytes) / tiles.size(),
                  us / tiles.size());
    }
  }
  return 0;
}
