// Whole tiles against cut, padded and forged ones. The small bodies are built
// here segment by segment, chunk by chunk, as the formats lay them out; real
// encoders' files (the JPEG fuzz seeds, the docs' PNG pictures) are checked
// whole and at every cut.
#include "core/tile_body.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quilt::core {
namespace {

using Bytes = std::vector<std::byte>;

Bytes Of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A marker segment: FF, the marker, a 16-bit length counting itself, the data.
Bytes Segment(int marker, const Bytes& data) {
  const size_t length = data.size() + 2;
  return Of({0xFF, marker, static_cast<int>(length >> 8), static_cast<int>(length & 255)}) + data;
}

// Baseline frame of 16 x 8 pixels, one component.
const Bytes kFrame = Segment(0xC0, Of({8, 0, 8, 0, 16, 1, 1, 0x11, 0}));
const Bytes kScanHeader = Segment(0xDA, Of({1, 1, 0, 0, 63, 0}));
// Entropy-coded data with a stuffed FF 00 and a restart marker in it.
const Bytes kScanData = Of({0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD0, 0x78});
const Bytes kSoi = Of({0xFF, 0xD8});
const Bytes kEoi = Of({0xFF, 0xD9});

Bytes Jpeg() {
  return kSoi + Segment(0xE0, Of({'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0})) +
         Segment(0xDB, Bytes(65, std::byte{1})) + kFrame + kScanHeader + kScanData + kEoi;
}

// A PNG chunk: its length, type, data and a CRC (not checked, so zeros).
Bytes Chunk(const char* type, const Bytes& data) {
  const size_t n = data.size();
  Bytes out = Of({static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 255),
                  static_cast<int>((n >> 8) & 255), static_cast<int>(n & 255)});
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>(type[i]));
  return out + data + Of({0, 0, 0, 0});
}

const Bytes kPngSignature = Of({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
// 1 x 1 pixel, 8-bit RGB.
const Bytes kIhdr = Chunk("IHDR", Of({0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0}));

Bytes Png() { return kPngSignature + kIhdr + Chunk("IDAT", Of({1, 2, 3})) + Chunk("IEND", {}); }

// RIFF, the size of what follows it, WEBP, a VP8L chunk of 5 bytes, padded.
Bytes Webp() {
  const Bytes chunk = Of({'V', 'P', '8', 'L', 5, 0, 0, 0, 0x2F, 0, 0, 0, 0, 0});
  const size_t size = 4 + chunk.size();
  return Of({'R', 'I', 'F', 'F', static_cast<int>(size), 0, 0, 0, 'W', 'E', 'B', 'P'}) + chunk;
}

TEST(TileBodyTest, WholeBodiesOfEachFormat) {
  EXPECT_TRUE(IsWholeTile(Jpeg()));
  EXPECT_TRUE(IsWholeTile(Png()));
  EXPECT_TRUE(IsWholeTile(Webp()));
  // A progressive file: several scans, tables between them.
  const Bytes progressive = kSoi + kFrame + Segment(0xC4, Of({0, 1, 0})) + kScanHeader + kScanData +
                            Segment(0xC4, Of({0x10, 1, 0})) + kScanHeader + kScanData + kEoi;
  EXPECT_TRUE(IsWholeTile(progressive));
  // Fill bytes before a marker are allowed.
  EXPECT_TRUE(IsWholeTile(kSoi + Of({0xFF}) + kFrame + kScanHeader + kScanData + kEoi));
}

TEST(TileBodyTest, EveryCutOfAWholeBodyIsRefused) {
  for (const Bytes& whole : {Jpeg(), Png(), Webp()}) {
    for (size_t n = 0; n < whole.size(); ++n)
      EXPECT_FALSE(IsWholeTile(std::span(whole).first(n))) << n << " of " << whole.size();
  }
}

TEST(TileBodyTest, ForgedAndPaddedBodiesAreRefused) {
  const Bytes cases[] = {
      Jpeg() + Of({0}),                                 // a byte after EOI
      kSoi + Of({0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A}),  // junk after FF D8 FF
      kSoi + kScanHeader + kScanData + kEoi,            // a scan without a frame
      kSoi + kFrame + kEoi,                             // a frame and no scan
      kSoi + Segment(0xC0, Of({8, 0, 0, 0, 16, 1, 1, 0x11, 0})) + kScanHeader + kEoi,  // no rows
      kSoi + Of({0xFF, 0xE0, 0x00, 0x01}) + kFrame + kScanHeader + kScanData + kEoi,   // length 1
      kSoi + Of({0xFF, 0xE0, 0xFF, 0xFF}) + kEoi,                          // a length past the end
      kPngSignature + Chunk("IDAT", Of({1})) + kIhdr + Chunk("IEND", {}),  // IHDR not first
      kPngSignature + kIhdr + Chunk("IDAT", Of({1})),                      // no IEND
      Png() + Of({0}),                                                     // a byte after IEND
      kPngSignature + Chunk("IHDR", Bytes(13, std::byte{0})) + Chunk("IEND", {}),  // 0 x 0
      kPngSignature + kIhdr + Chunk("ID1T", Of({1})) + Chunk("IEND", {}),  // not a chunk type
      Webp() + Of({0, 0}),                                                 // RIFF size short
      Of({'R', 'I', 'F', 'F', 12, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 0, 0, 0, 0}),
      Of({'G', 'I', 'F', '8', '9', 'a'}),
  };
  for (const Bytes& body : cases) EXPECT_FALSE(IsWholeTile(body)) << body.size() << " bytes";
}

#if !defined(_WIN32)
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes out;
  for (char c : chars) out.push_back(static_cast<std::byte>(c));
  return out;
}

// What encoders write: baseline, optimised, progressive, grey and
// subsampled JPEG files, and PNG pictures; whole, then cut at every length
// (every 97th for the larger PNG files).
TEST(TileBodyTest, EncodersFilesAreWholeAndTheirCutsAreNot) {
  const std::string root = QUILT_SOURCE_DIR;
  for (const char* name :
       {"fuzz/corpus/jpeg/baseline-64.jpg", "fuzz/corpus/jpeg/gray-32.jpg",
        "fuzz/corpus/jpeg/optimized-64.jpg", "fuzz/corpus/jpeg/progressive-64.jpg",
        "fuzz/corpus/jpeg/subsampled-48x40.jpg", "docs/main-job.png", "docs/viewer.png"}) {
    const Bytes whole = ReadFile(root + "/" + name);
    ASSERT_GT(whole.size(), 100u) << name;
    EXPECT_TRUE(IsWholeTile(whole)) << name;
    const size_t step = whole.size() > 100000 ? 97 : 1;
    for (size_t n = 0; n < whole.size(); n += step)
      ASSERT_FALSE(IsWholeTile(std::span(whole).first(n))) << name << " cut at " << n;
  }
}
#endif

}  // namespace
}  // namespace quilt::core
