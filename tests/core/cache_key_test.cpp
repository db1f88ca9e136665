// Tile keys back to tile names, and tile kinds by signature.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/cache_format.h"
#include "core/tile_format.h"

namespace quilt::core {
namespace {

constexpr std::int64_t P(int bits) { return std::int64_t{1} << bits; }

TEST(TileNameOfKey, GivesBackEveryTileName) {
  // Every tile name of zoom levels 1 to 4, and a few deep ones.
  std::vector<std::string> names = {"t"};
  for (std::size_t first = 0; first < names.size() && names.size() < 85; ++first) {
    for (const char letter : {'q', 'r', 's', 't'}) names.push_back(names[first] + letter);
  }
  names.push_back("t" + std::string(19, 'q'));
  names.push_back(std::string(20, 't'));
  names.push_back("tsrqtsrqtsrqtsrq");
  for (const std::string& name : names) EXPECT_EQ(TileNameOfKey(TileKey(name)), name);
}

TEST(TileNameOfKey, FindsNoNameForKeysNoTileNameHas) {
  // The empty name's key; a first letter other than "t" ("r" of "rq" leaves
  // 1 in bits 36-37, "s" 2); a negative key; keys above bit 39; "r" alone.
  for (const std::int64_t key : {std::int64_t{0}, TileKey("rq"), TileKey("sq"), std::int64_t{-1},
                                 P(40), P(40) + 3 * P(38), P(38)}) {
    EXPECT_EQ(TileNameOfKey(key), std::nullopt) << key;
  }
}

TEST(FormatOfTile, TellsJpegPngAndOther) {
  struct Case {
    std::string bytes;
    TileFormat format;
  };
  const Case cases[] = {
      {"\xFF\xD8\xFF\xE0 jfif", TileFormat::kJpeg},
      {"\xFF\xD8\xFF\xE1 exif", TileFormat::kJpeg},
      {"\xFF\xD8\xFF", TileFormat::kJpeg},
      {"\x89PNG\r\n\x1A\n", TileFormat::kPng},
      {"\xFF\xD8", TileFormat::kOther},
      {"\x89PN", TileFormat::kOther},
      {"GIF89a", TileFormat::kOther},
      {"", TileFormat::kOther},
      // WebP: "RIFF", the chunk's 4-byte size (any), "WEBP".
      {std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), TileFormat::kWebp},
      {std::string("RIFF\0\0\0\0WEBP", 12), TileFormat::kWebp},
      {std::string("RIFF\x24\0\0\0WAVEfmt ", 16), TileFormat::kOther},
      {std::string("RIFF\0\0\0\0WEB", 11), TileFormat::kOther},
  };
  for (const Case& c : cases) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(c.bytes.data()),
                                           c.bytes.size());
    EXPECT_EQ(FormatOfTile(bytes), c.format) << c.bytes;
  }
  EXPECT_EQ(ExtensionOfFormat(TileFormat::kJpeg), ".jpg");
  EXPECT_EQ(ExtensionOfFormat(TileFormat::kPng), ".png");
  EXPECT_EQ(ExtensionOfFormat(TileFormat::kWebp), ".webp");
  EXPECT_EQ(ExtensionOfFormat(TileFormat::kOther), "");
  EXPECT_EQ(KindOfFormat(TileFormat::kJpeg), TileKind::kSatellite);
  EXPECT_EQ(KindOfFormat(TileFormat::kPng), TileKind::kMap);
  EXPECT_EQ(KindOfFormat(TileFormat::kWebp), std::nullopt);  // neither kind's
}

// The fetch exports' own test is stricter: of JPEGs only those whose first
// segment is JFIF (FF D8 FF E0), and nothing shorter than four bytes.
TEST(IsJfifOrPng, TakesJfifJpegsAndPngsOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"\xFF\xD8\xFF\xE0 jfif", true},
      {"\x89PNG\r\n\x1A\n", true},
      {"\x89PNG", true},
      {"\xFF\xD8\xFF\xE1 exif", false},
      {"\xFF\xD8\xFF", false},
      {"\x89PN", false},
      {"GIF89a", false},
      {"", false},
      {std::string("RIFF\0\0\0\0WEBP", 12), false},  // the library's rule: JPEG and PNG
  };
  for (const auto& [text, taken] : cases) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(text.data()),
                                           text.size());
    EXPECT_EQ(IsJfifOrPng(bytes), taken) << text;
  }
  EXPECT_EQ(ExtensionOfKind(TileKind::kSatellite), ".jpg");
  EXPECT_EQ(ExtensionOfKind(TileKind::kMap), ".png");
}

}  // namespace
}  // namespace quilt::core
