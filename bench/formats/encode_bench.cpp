// The tile encoders the tools have, on tiles given as files: bytes and
// encode time per tile for JPEG q85 (4:2:0, as `quilt tile` writes), PNG
// (libpng's defaults, as `quilt tile --kind map`), WebP lossy q75 and WebP
// lossless (libwebp's defaults, as `quilt tile --format webp [--lossless]`)
// and AVIF q60 (speed 8, 4:2:0, as `serve --transcode avif` makes it).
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

#include "platform/avif.h"
#include "platform/jpeg.h"
#include "platform/png.h"
#include "platform/webp.h"
#include "serve/picture.h"

namespace {

// A tile's pixels as each encoder takes them.
struct Tile {
  quilt::platform::DecodedPicture picture;
  std::vector<std::uint8_t> rgb;
};

using Encoder = std::function<bool(const Tile&, std::string&)>;

}  // namespace

int main(int argc, char** argv) {
  using namespace quilt;
  if (argc < 3) {
    std::fprintf(stderr, "usage: encode_bench ROUNDS TILE...\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<Tile> tiles;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Tile tile;
    if (!serve::DecodeTile(std::as_bytes(std::span(bytes)), tile.picture)) {
      std::fprintf(stderr, "%s: does not decode\n", argv[i]);
      return 1;
    }
    tile.rgb = platform::RgbOf(tile.picture);
    tiles.push_back(std::move(tile));
  }
  const int w = tiles.front().picture.width, h = tiles.front().picture.height;
  const std::pair<const char*, Encoder> formats[] = {
      {"jpeg-q85",
       [&](const Tile& t, std::string& out) {
         return platform::EncodeJpeg(t.rgb, w, h, 85, platform::Chroma::kHalf, out);
       }},
      {"png",
       [&](const Tile& t, std::string& out) { return platform::EncodePng(t.rgb, w, h, out); }},
      {"webp-q75",
       [&](const Tile& t, std::string& out) { return platform::EncodeWebp(t.rgb, w, h, {}, out); }},
      {"webp-lossless",
       [&](const Tile& t, std::string& out) {
         return platform::EncodeWebp(t.rgb, w, h, {.lossless = true}, out);
       }},
      {"avif-q60",
       [](const Tile& t, std::string& out) { return platform::EncodeAvif(t.picture, {}, out); }},
  };
  std::string out;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& [name, encode] : formats) {
      std::uint64_t bytes = 0;
      const auto start = std::chrono::steady_clock::now();
      for (const Tile& tile : tiles) {
        if (!encode(tile, out)) return 1;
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
