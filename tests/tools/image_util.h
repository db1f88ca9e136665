// Decoding helpers for the tool tests: JPEG through libjpeg, PNG through cairo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quilt::test {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;    // 3 bytes per pixel, row by row, not premultiplied
  std::vector<uint8_t> alpha;  // 1 byte per pixel; 255 throughout for JPEG
  const uint8_t* At(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
  uint8_t AlphaAt(int x, int y) const { return alpha[static_cast<size_t>(y) * width + x]; }
};

// False when the bytes are not a decodable image.
bool DecodeJpeg(const std::string& bytes, Image& image);
bool DecodePng(const std::string& bytes, Image& image);
bool ReadPngFile(const std::string& path, Image& image);

}  // namespace quilt::test
