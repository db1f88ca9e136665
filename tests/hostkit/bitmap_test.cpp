// The host bitmap: extents that keep the overlap and fill new area with the
// brush, the pixel access, the size bound and the PNG writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quilt/host.h"
#include "quilt/host.hpp"
#include "support/scratch.h"

namespace {

TEST(Bitmap, StartsEmptyWithAWhiteBrush) {
  quilt::Bitmap bitmap;
  EXPECT_EQ(bitmap.Width(), 0);
  EXPECT_EQ(bitmap.Height(), 0);
  EXPECT_EQ(bitmap.BrushColor(), 0xFFFFFFFFu);
  EXPECT_EQ(bitmap.Row(0), nullptr);
  EXPECT_EQ(bitmap.Stride(), 0);
}

TEST(Bitmap, ResizingKeepsTheOverlapAndFillsNewAreaWithTheBrush) {
  quilt::Bitmap bitmap;
  bitmap.SetBrushColor(0xFF0000FF);
  ASSERT_TRUE(bitmap.SetWidth(3));
  EXPECT_EQ(bitmap.Row(0), nullptr);  // 3 x 0: no rows yet
  ASSERT_TRUE(bitmap.SetHeight(2));
  EXPECT_EQ(bitmap.Stride(), 12);
  EXPECT_EQ(reinterpret_cast<char*>(bitmap.Row(1)) - reinterpret_cast<char*>(bitmap.Row(0)), 12);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(bitmap.Pixel(x, y), 0xFF0000FFu);
  // Number the pixels, then grow to 4 x 3 with another brush and shrink back.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) bitmap.Row(y)[x] = static_cast<uint32_t>(10 * y + x);
  bitmap.SetBrushColor(0xFF00FF00);
  ASSERT_TRUE(bitmap.SetWidth(4));
  ASSERT_TRUE(bitmap.SetHeight(3));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(bitmap.Pixel(x, y),
                x < 3 && y < 2 ? static_cast<uint32_t>(10 * y + x) : 0xFF00FF00u)
          << x << "," << y;
  ASSERT_TRUE(bitmap.SetWidth(2));
  EXPECT_EQ(bitmap.Pixel(1, 1), 11u);
  EXPECT_EQ(bitmap.Pixel(1, 2), 0xFF00FF00u);
  EXPECT_EQ(bitmap.Row(3), nullptr);
  EXPECT_EQ(bitmap.Row(-1), nullptr);
}

TEST(Bitmap, NegativeExtentCountsAsZeroAndTooLargeIsRefused) {
  quilt::Bitmap bitmap;
  ASSERT_TRUE(bitmap.SetWidth(5));
  ASSERT_TRUE(bitmap.SetHeight(-7));
  EXPECT_EQ(bitmap.Height(), 0);
  ASSERT_TRUE(bitmap.SetWidth(INT32_MIN));
  EXPECT_EQ(bitmap.Width(), 0);
  // 2^15 x 2^14 is 2^29 pixels, above the bound of 2^28: refused, unchanged.
  ASSERT_TRUE(bitmap.SetWidth(1 << 15));
  EXPECT_FALSE(bitmap.SetHeight(1 << 14));
  EXPECT_EQ(bitmap.Width(), 1 << 15);
  EXPECT_EQ(bitmap.Height(), 0);
  EXPECT_FALSE(bitmap.SetHeight(INT32_MAX));
}

TEST(Bitmap, NullIsEmptyAndUnchangeable) {
  EXPECT_EQ(quilt_bitmap_width(nullptr), 0);
  EXPECT_EQ(quilt_bitmap_set_width(nullptr, 4), -1);
  EXPECT_EQ(quilt_bitmap_set_height(nullptr, 4), -1);
  EXPECT_EQ(quilt_bitmap_row(nullptr, 0), nullptr);
  EXPECT_EQ(quilt_bitmap_save_png(nullptr, "/dev/null"), -1);
  quilt_bitmap_set_brush_color(nullptr, 0);
  quilt_bitmap_free(nullptr);
}

uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

TEST(Bitmap, SavesAnRgbPng) {
  const quilt::testing::ScratchDir dir("quilt-bitmap");
  const std::string path = dir / "bitmap.png";
  quilt::Bitmap bitmap;
  EXPECT_FALSE(bitmap.SavePng(path));  // no pixels: PNG can't hold it
  ASSERT_TRUE(bitmap.SetWidth(7));
  ASSERT_TRUE(bitmap.SetHeight(5));
  ASSERT_TRUE(bitmap.SavePng(path));
  const std::string bytes = quilt::testing::ReadFile(path);
  // Signature, then the IHDR chunk: width, height, bit depth 8, colour type 2 (RGB).
  ASSERT_GT(bytes.size(), 33u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(bytes.substr(12, 4), "IHDR");
  EXPECT_EQ(BigEndian32(bytes, 16), 7u);
  EXPECT_EQ(BigEndian32(bytes, 20), 5u);
  EXPECT_EQ(bytes[24], 8);
  EXPECT_EQ(bytes[25], 2);
  EXPECT_FALSE(bitmap.SavePng("/nonexistent-folder/x.png"));
}

TEST(Bitmap, SavesAtEachCompressionLevel) {
  const quilt::testing::ScratchDir dir("quilt-bitmap-level");
  quilt::Bitmap bitmap;
  ASSERT_TRUE(bitmap.SetWidth(64));
  ASSERT_TRUE(bitmap.SetHeight(64));
  for (const int32_t level : {-1, 10, INT32_MIN, INT32_MAX})
    EXPECT_FALSE(bitmap.SavePng(dir / "refused.png", level)) << level;
  EXPECT_FALSE(std::filesystem::exists(dir / "refused.png"));
  EXPECT_EQ(quilt_bitmap_save_png_level(nullptr, "/dev/null", 1), -1);
  std::vector<std::size_t> sizes;
  for (int32_t level = 0; level <= 9; ++level) {
    const std::string path = dir / ("level" + std::to_string(level) + ".png");
    ASSERT_TRUE(bitmap.SavePng(path, level)) << level;
    const std::string bytes = quilt::testing::ReadFile(path);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << level;
    sizes.push_back(bytes.size());
  }
#if !defined(_WIN32)
  // Level 0 stores the rows as they are: 64 rows of a filter byte and 64 x 3
  // bytes. At 9, white rows repeat and shrink to a few hundred bytes.
  EXPECT_GE(sizes[0], 64u * (1 + 64 * 3));
  EXPECT_LT(sizes[9], 1000u);
#endif
}

}  // namespace
