// The WebP layer against libwebp's own simple calls: what EncodeWebp writes
// decodes through WebPDecodeRGB, and what WebPEncodeLosslessRGB writes
// decodes through DecodeWebp, lossless exactly.
#include "platform/webp.h"

#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace quilt {
namespace {

// Sends small RGB pictures through EncodeWebp and DecodeWebp with libwebp itself at the other end
// of the trip, so an error shared by both wrappers cannot cancel out. Output of a successful
// encode is read back through ReferenceDecode, and ChunkOf tells which bitstream was written. The
// refusal tests fill the output beforehand and expect a failed call to leave it empty.
constexpr int kWidth = 40, kHeight = 24;

// A smooth gradient, which a lossy encoder keeps within a few levels.
std::vector<std::uint8_t> Gradient() {
  // Both ramps stay inside a byte, as x * 6 ends at 234 and y * 10 at 230, so no channel wraps
  // round and puts a hard edge into the gradient.
  std::vector<std::uint8_t> rgb(kWidth * kHeight * 3);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &rgb[(y * kWidth + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 6);
      p[1] = static_cast<std::uint8_t>(y * 10);
      p[2] = 128;
    }
  return rgb;
}

std::vector<std::uint8_t> ReferenceDecode(const std::string& webp, int& width, int& height) {
  std::uint8_t* out = WebPDecodeRGB(reinterpret_cast<const std::uint8_t*>(webp.data()), webp.size(),
                                    &width, &height);
  // A failed decode becomes an empty vector, so the caller's comparison of pixels or size fails
  // and no null pointer is read.
  if (out == nullptr) return {};
  std::vector<std::uint8_t> rgb(out, out + static_cast<std::size_t>(width) * height * 3);
  WebPFree(out);
  return rgb;
}

// A WebP file starts with "RIFF", a 4-byte size and "WEBP", which puts the first chunk's name at
// bytes 12 to 15. Shorter input gives an empty name, which matches no expected chunk.
std::string ChunkOf(const std::string& webp) { return webp.size() >= 16 ? webp.substr(12, 4) : ""; }

TEST(EncodeWebp, LosslessPixelsComeBackExactly) {
  std::vector<std::uint8_t> rgb(kWidth * kHeight * 3);
  // 37 is odd, so the bytes run through all 256 values before they repeat, with jumps between
  // neighbours that a lossy step would disturb.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 37 + 11);
  std::string webp;
  ASSERT_TRUE(platform::EncodeWebp(rgb, kWidth, kHeight, {.lossless = true}, webp));
  EXPECT_EQ(webp.substr(0, 4), "RIFF");
  EXPECT_EQ(webp.substr(8, 4), "WEBP");
  EXPECT_EQ(ChunkOf(webp), "VP8L");  // the lossless bitstream
  int width = 0, height = 0;
  EXPECT_EQ(ReferenceDecode(webp, width, height), rgb);
  EXPECT_EQ(width, kWidth);
  EXPECT_EQ(height, kHeight);
}

TEST(EncodeWebp, LossyKeepsAGradientWithinAFewLevels) {
  const std::vector<std::uint8_t> rgb = Gradient();
  std::string webp;
  ASSERT_TRUE(platform::EncodeWebp(rgb, kWidth, kHeight, {.quality = 90}, webp));
  EXPECT_EQ(ChunkOf(webp), "VP8 ");  // the lossy bitstream
  int width = 0, height = 0;
  const std::vector<std::uint8_t> back = ReferenceDecode(webp, width, height);
  ASSERT_EQ(back.size(), rgb.size());
  // 4:2:0 YUV at quality 90 on steps of 6 and 10 levels a pixel: the mean
  // error stays well under one step.
  long total = 0;
  for (std::size_t i = 0; i < rgb.size(); ++i) total += std::abs(back[i] - rgb[i]);
  EXPECT_LT(static_cast<double>(total) / static_cast<double>(rgb.size()), 4.0);
}

TEST(EncodeWebp, RefusesPixelsThatDoNotFillThePicture) {
  const std::vector<std::uint8_t> rgb(4 * 2 * 3, 0x80);
  // The buffer holds 24 bytes, exactly a 4 x 2 picture: 4 x 3 needs 36, 3 x 2 needs 18, and 20000
  // x 1 also passes WebP's limit of 16383 pixels a side.
  const struct { int width, height; } cases[] = {{4, 3}, {3, 2}, {0, 2}, {4, -2}, {20000, 1}};
  for (const auto& c : cases) {
    std::string webp = "old";
    EXPECT_FALSE(platform::EncodeWebp(rgb, c.width, c.height, {}, webp)) << c.width;
    EXPECT_TRUE(webp.empty());
  }
}

TEST(DecodeWebp, GivesArgbPixelsOfALosslessFile) {
  std::vector<std::uint8_t> rgb(kWidth * kHeight * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 53 + 7);
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(rgb.data(), kWidth, kHeight, kWidth * 3, &out);
  ASSERT_GT(size, 0u);
  const std::string webp(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  platform::DecodedPicture picture;
  ASSERT_TRUE(platform::DecodeWebp(std::as_bytes(std::span(webp)), picture));
  ASSERT_EQ(picture.width, kWidth);
  ASSERT_EQ(picture.height, kHeight);
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
    // Red lies above green and blue under a full alpha: pixel 0 has the bytes 7, 60 and 113, so it
    // must read 0xFF073C71.
    const std::uint32_t want = 0xFF000000u | (std::uint32_t{rgb[3 * i]} << 16) |
                               (std::uint32_t{rgb[3 * i + 1]} << 8) | rgb[3 * i + 2];
    ASSERT_EQ(picture.pixels[i], want) << i;
  }
}

TEST(DecodeWebp, RefusesWhatIsNoDrawableWebp) {
  // A picture wider than the decoder's limit, junk, and a file cut short.
  const int wide = platform::kMaxJpegSide + 1;
  const std::vector<std::uint8_t> row(static_cast<std::size_t>(wide) * 3, 0x40);
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(row.data(), wide, 1, wide * 3, &out);
  ASSERT_GT(size, 0u);
  const std::string too_wide(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  std::string whole;
  ASSERT_TRUE(platform::EncodeWebp(Gradient(), kWidth, kHeight, {}, whole));
  // The junk string is given its length because its size field contains NULs. That field says 16,
  // which is right for 24 bytes less the first 8.
  for (const std::string& bytes :
       {too_wide, std::string("RIFF\x10\0\0\0WEBPVP8 junkjunk", 24), whole.substr(0, 30)}) {
    platform::DecodedPicture picture;
    picture.width = 3;
    EXPECT_FALSE(platform::DecodeWebp(std::as_bytes(std::span(bytes)), picture));
    EXPECT_TRUE(picture.pixels.empty());
    EXPECT_EQ(picture.width, 0);
  }
}

}  // namespace
}  // namespace quilt
