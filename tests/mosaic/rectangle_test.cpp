// _CreateRectangleBitmap: sizing, squares drawn from their own tile or an
// ancestor, squares left alone, both sources, and the fetch order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "cache/cache_dir.h"
#include "mosaic/mosaic_fixture.h"
#include "support/cache_files.h"

namespace quilt::testing {
namespace {

enum class Source { kCache, kStore };

class RectangleTest : public MosaicTest, public ::testing::WithParamInterface<Source> {
 protected:
  // The source of the parameter, once the store holds its tiles.
  quilt_cache* SourceCache() { return GetParam() == Source::kCache ? BuildCache() : nullptr; }
};

INSTANTIATE_TEST_SUITE_P(BothSources, RectangleTest,
                         ::testing::Values(Source::kCache, Source::kStore),
                         [](const auto& param_info) {
                           return param_info.param == Source::kCache ? "Cache" : "Store";
                         });

TEST_P(RectangleTest, OneTileIsCopiedUnchanged) {
  PutTile(2, 1, 3, PatternTile(9));
  Bitmap bitmap;
  Compose(bitmap, 2, 1, 2, 1, 3, SourceCache());
  ASSERT_EQ(bitmap.Width(), 256);
  ASSERT_EQ(bitmap.Height(), 256);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      ASSERT_TRUE(Near(bitmap.Pixel(x, y), PatternColour(9, x, y))) << x << "," << y;
}

TEST_P(RectangleTest, MissingTilesShowTheirQuarterOfTheParent) {
  // Zoom level 3, tiles (2..3, 2..3) missing; their parent (1, 1) at level 2
  // is there. Square (c, r) shows the 128 x 128 block at ((c % 2) * 128,
  // (r % 2) * 128) of the parent, each pixel repeated over 2 x 2: for an odd
  // column and an even row that is the block at (128, 0).
  PutTile(1, 1, 2, PatternTile(7));
  Bitmap bitmap;
  Compose(bitmap, 2, 2, 3, 3, 3, SourceCache());
  ASSERT_EQ(bitmap.Width(), 512);
  ASSERT_EQ(bitmap.Height(), 512);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < 256; y += 3)
        for (int x = 0; x < 256; x += 3)
          ASSERT_TRUE(Near(bitmap.Pixel(256 * c + x, 256 * r + y),
                           PatternColour(7, c * 128 + x / 2, r * 128 + y / 2)))
              << "square " << c << "," << r << " pixel " << x << "," << y;
}

TEST_P(RectangleTest, FarAncestorFillsTheSquareWithOnePixel) {
  // Only the level-1 tile exists. After d steps the offsets are
  // floor((c mod 2^d) * 256 / 2^d): at zoom 9 (d = 8) tile (77, 200) takes
  // pixel (77, 200); at zoom 11 (d = 10) tile (1000, 13) takes (250, 3).
  PutTile(0, 0, 1, PatternTile(3));
  quilt_cache* cache = SourceCache();
  const struct {
    int zoom, column, row, x, y;
  } cases[] = {{9, 77, 200, 77, 200}, {11, 1000, 13, 250, 3}};
  for (const auto& c : cases) {
    Bitmap bitmap;
    Compose(bitmap, c.column, c.row, c.column, c.row, c.zoom, cache);
    const std::uint32_t expected = PatternColour(3, c.x, c.y);
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x)
        ASSERT_TRUE(Near(bitmap.Pixel(x, y), expected))
            << "zoom " << c.zoom << " at " << x << "," << y;
    // The square is one colour exactly: a single source pixel, repeated.
    EXPECT_EQ(bitmap.Pixel(0, 0), bitmap.Pixel(255, 255));
  }
}

TEST_P(RectangleTest, SquaresOffTheMapKeepWhatTheBitmapHeld) {
  // Zoom level 2 has tiles 0..1 each way. The rectangle (-1, -1)..(2, 2) is
  // 4 x 4 squares; only the middle 2 x 2 lie on the map.
  const std::uint32_t colours[2][2] = {{0x204060, 0x608020}, {0x802040, 0x406080}};
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) PutTile(c, r, 2, FlatTile(colours[r][c]));
  Bitmap bitmap;
  Paint(bitmap, 1024, 1024);
  Compose(bitmap, -1, -1, 2, 2, 2, SourceCache());
  for (int r = -1; r <= 2; ++r)
    for (int c = -1; c <= 2; ++c) {
      const bool on_map = c >= 0 && c <= 1 && r >= 0 && r <= 1;
      const std::uint32_t expected = on_map ? 0xFF000000u | colours[r][c] : kMarker;
      for (int y : {0, 128, 255})
        for (int x : {0, 128, 255})
          EXPECT_TRUE(Near(bitmap.Pixel(256 * (c + 1) + x, 256 * (r + 1) + y), expected))
              << "square " << c << "," << r;
    }
}

TEST_P(RectangleTest, BadTileKeepsItsSquareAndTriesNoAncestor) {
  // The parent is there, but the tile itself doesn't decode.
  PutTile(0, 0, 1, FlatTile(0x808080));
  for (const std::string& bytes : {std::string("this is no jpeg"), std::string()}) {
    PutTile(1, 0, 2, bytes);
    Bitmap bitmap;
    Paint(bitmap, 256, 256);
    Compose(bitmap, 1, 0, 1, 0, 2, SourceCache());
    if (cache_ != nullptr) {
      _DisconnectCashe(cache_);
      cache_ = nullptr;
      std::filesystem::remove(base_ / "tiles.qcf");
    }
    for (int y = 0; y < 256; y += 51)
      for (int x = 0; x < 256; x += 51)
        ASSERT_EQ(bitmap.Pixel(x, y), kMarker) << bytes.size() << " bytes, at " << x << "," << y;
  }
}

TEST_P(RectangleTest, EmptyRectangleAndZoomBelowOneDrawNothing) {
  PutTile(0, 0, 1, FlatTile(0x808080));
  quilt_cache* cache = SourceCache();
  Bitmap bitmap;
  Paint(bitmap, 256, 256);
  // Last column = first column - 1: width 0. Last row = first row - 1: height 0.
  Compose(bitmap, 0, 0, -1, 0, 1, cache);
  EXPECT_EQ(bitmap.Width(), 0);
  EXPECT_EQ(bitmap.Height(), 256);
  Compose(bitmap, 0, 0, 0, -1, 1, cache);
  EXPECT_EQ(bitmap.Width(), 256);
  EXPECT_EQ(bitmap.Height(), 0);
  // Last < first - 1: the negative extent counts as 0.
  Compose(bitmap, 5, 5, 0, 0, 1, cache);
  EXPECT_EQ(bitmap.Width(), 0);
  EXPECT_EQ(bitmap.Height(), 0);
  // Zoom levels 0 and below: every square is off the map, but the bitmap is sized.
  for (int zoom : {0, -3}) {
    Paint(bitmap, 256, 256);
    Compose(bitmap, 0, 0, 1, 0, zoom, cache);
    EXPECT_EQ(bitmap.Width(), 512);
    EXPECT_EQ(bitmap.Height(), 256);
    EXPECT_EQ(bitmap.Pixel(0, 0), kMarker);
    EXPECT_EQ(bitmap.Pixel(511, 255), kWhite);  // new area: the brush
  }
}

TEST_F(MosaicTest, CacheIsTheOnlySourceWhenGiven) {
  // The cache has the parent; the store also has the tile itself, put there
  // after the cache was built. The store is not consulted.
  PutTile(0, 0, 1, FlatTile(0x404040));
  quilt_cache* cache = BuildCache();
  PutTile(1, 1, 2, FlatTile(0xC0C0C0));
  PutTile(0, 0, 2, FlatTile(0xC0C0C0));
  Bitmap bitmap;
  Compose(bitmap, 1, 1, 1, 1, 2, cache);
  EXPECT_TRUE(Near(bitmap.Pixel(10, 10), 0xFF404040));
  // A square whose tile the cache lacks at every level stays as it was,
  // though the store has it.
  quilt_cache* empty = nullptr;
  {
    std::error_code ignored;
    std::filesystem::remove_all(base_ / "empty", ignored);
    std::filesystem::create_directory(base_ / "empty");
    const std::string path = (base_ / "empty.qcf").string();
    ASSERT_EQ(_CreateCompactCashe((base_ / "empty").c_str(), path.c_str()), 0);
    empty = _ConnectToCashe(path.c_str());
    ASSERT_NE(empty, nullptr);
  }
  Paint(bitmap, 256, 256);
  Compose(bitmap, 0, 0, 0, 0, 2, empty);
  EXPECT_EQ(bitmap.Pixel(100, 100), kMarker);
  _DisconnectCashe(empty);
}

TEST_F(MosaicTest, CachedTileReachingPastTheFileKeepsItsSquare) {
  // "t" is whole; "tr" claims a megabyte from inside the file: unreadable,
  // so its square stays and "t" is not tried for it.
  const std::string parent = FlatTile(0x505050);
  // A compact cache written by hand: index entries may reach past the end of the file.
  const std::filesystem::path path = base_ / "hand.qcf";
  ASSERT_TRUE(WriteFile(
      path, CacheBytes(parent, {{cache::TileKey("t"), 16, static_cast<std::int32_t>(parent.size())},
                                {cache::TileKey("tr"), 16, 1 << 20}})));
  quilt_cache* cache = _ConnectToCashe(path.c_str());
  ASSERT_NE(cache, nullptr);
  Bitmap bitmap;
  Paint(bitmap, 512, 256);
  Compose(bitmap, 0, 0, 1, 0, 2, cache);
  EXPECT_TRUE(Near(bitmap.Pixel(5, 5), 0xFF505050));  // "tq" missing: its parent
  EXPECT_EQ(bitmap.Pixel(300, 5), kMarker);           // "tr" unreadable
  _DisconnectCashe(cache);
}

TEST_F(MosaicTest, StoreWithoutDownloadingFallsBackToFilesThatAreThere) {
  PutTile(0, 0, 1, FlatTile(0x303030));  // the world
  PutTile(1, 0, 2, FlatTile(0x909090));  // "tr"
  PutTile(3, 0, 3, FlatTile(0xE0E0E0));  // "trr"
  Bitmap bitmap;
  Compose(bitmap, 0, 0, 3, 0, 3, nullptr);
  // (0, 0) and (1, 0) come from the world tile, (2, 0) from "tr", (3, 0) is its own.
  EXPECT_TRUE(Near(bitmap.Pixel(10, 10), 0xFF303030));
  EXPECT_TRUE(Near(bitmap.Pixel(266, 10), 0xFF303030));
  EXPECT_TRUE(Near(bitmap.Pixel(522, 10), 0xFF909090));
  EXPECT_TRUE(Near(bitmap.Pixel(778, 10), 0xFFE0E0E0));
}

TEST_F(MosaicTest, StoreEntryThatIsNoPlainFileKeepsItsSquare) {
  // A pipe or a folder at a tile path counts as present for the fetch, but
  // can't be read: the square keeps its content, the call doesn't wait on
  // the pipe, and the parent is not tried.
  PutTile(0, 0, 1, FlatTile(0x808080));
  std::filesystem::create_directories(TilePath(1, 0, 2).parent_path());
  ASSERT_EQ(::mkfifo(TilePath(1, 0, 2).c_str(), 0600), 0);
  std::filesystem::create_directory(TilePath(0, 1, 2));
  Bitmap bitmap;
  Paint(bitmap, 512, 512);
  Compose(bitmap, 0, 0, 1, 1, 2, nullptr);
  EXPECT_TRUE(Near(bitmap.Pixel(10, 10), 0xFF808080));   // "tq" missing: from its parent
  EXPECT_EQ(bitmap.Pixel(300, 10), kMarker);             // "tr", a pipe
  EXPECT_TRUE(Near(bitmap.Pixel(10, 300), 0xFF808080));  // "tt", a folder: not a tile file
  EXPECT_TRUE(Near(bitmap.Pixel(300, 300), 0xFF808080));
}

TEST_F(MosaicTest, FetchesTakeTheServersInTurnRowByRow) {
  // A 2 x 2 rectangle at zoom level 2, every tile on the servers, none in
  // the store: the fetches for (0, 0), (1, 0), (0, 1), (1, 1) carry the
  // counters 0, 1, 2, 3, so each goes to its own server.
  ServeTiles({{"tq", FlatTile(0x202020)},
              {"tr", FlatTile(0x606060)},
              {"tt", FlatTile(0xA0A0A0)},
              {"ts", FlatTile(0xE0E0E0)}});
  Bitmap bitmap;
  Compose(bitmap, 0, 0, 1, 1, 2, nullptr, /*download=*/true);
  EXPECT_EQ(Asked(0), std::vector<std::string>{"tq"});
  EXPECT_EQ(Asked(1), std::vector<std::string>{"tr"});
  EXPECT_EQ(Asked(2), std::vector<std::string>{"tt"});
  EXPECT_EQ(Asked(3), std::vector<std::string>{"ts"});
  EXPECT_TRUE(Near(bitmap.Pixel(0, 0), 0xFF202020));
  EXPECT_TRUE(Near(bitmap.Pixel(256, 0), 0xFF606060));
  EXPECT_TRUE(Near(bitmap.Pixel(0, 256), 0xFFA0A0A0));
  EXPECT_TRUE(Near(bitmap.Pixel(256, 256), 0xFFE0E0E0));
  EXPECT_TRUE(std::filesystem::exists(TilePath(1, 1, 2)));  // downloaded into the store
}

TEST_F(MosaicTest, EveryFetchCallCountsFailedAndPresentOnesToo) {
  // "tq" fails on its server (counter 0); its parent "t" is in the store
  // (counter 1, no request). Then "tr" 2, "tt" 3 and "ts" 4, which is server 0 again.
  PutTile(0, 0, 1, FlatTile(0x404040));
  ServeTiles({{"tr", FlatTile(0x606060)}, {"tt", FlatTile(0xA0A0A0)}, {"ts", FlatTile(0xE0E0E0)}});
  Bitmap bitmap;
  Compose(bitmap, 0, 0, 1, 1, 2, nullptr, /*download=*/true);
  EXPECT_EQ(Asked(0), (std::vector<std::string>{"tq", "ts"}));
  EXPECT_EQ(Asked(1), std::vector<std::string>{});
  EXPECT_EQ(Asked(2), std::vector<std::string>{"tr"});
  EXPECT_EQ(Asked(3), std::vector<std::string>{"tt"});
  EXPECT_TRUE(Near(bitmap.Pixel(0, 0), 0xFF404040));
}

TEST_F(MosaicTest, SquaresOffTheMapCostNoFetch) {
  // Columns -1 and 2 lie off the map of zoom level 2: only "tq" and "tr" are
  // fetched, with the counters 0 and 1.
  ServeTiles({{"tq", FlatTile(0x202020)}, {"tr", FlatTile(0x606060)}});
  Bitmap bitmap;
  Compose(bitmap, -1, 0, 2, 0, 2, nullptr, /*download=*/true);
  EXPECT_EQ(Asked(0), std::vector<std::string>{"tq"});
  EXPECT_EQ(Asked(1), std::vector<std::string>{"tr"});
  EXPECT_EQ(Asked(2).size() + Asked(3).size(), 0u);
  EXPECT_EQ(bitmap.Pixel(0, 0), kWhite);
  EXPECT_TRUE(Near(bitmap.Pixel(256, 0), 0xFF202020));
}

TEST_F(MosaicTest, LevelsFinerThanTwentySevenAreNeitherFetchedNorCounted) {
  // At zoom level 29 the square's own level and level 28 have names longer
  // than 27 letters: they count as missing without a fetch. Levels 27 to 2
  // are fetched (26 requests, counters 0 to 25) and level 1 is in the store.
  PutTile(0, 0, 1, FlatTile(0x707070));
  ServeTiles({});
  Bitmap bitmap;
  Compose(bitmap, 5, 7, 5, 7, 29, nullptr, /*download=*/true);
  std::size_t requests = 0;
  for (int i = 0; i < 4; ++i) {
    for (const std::string& name : Asked(i)) EXPECT_LE(name.size(), 27u);
    requests += Asked(i).size();
  }
  EXPECT_EQ(requests, 26u);
  EXPECT_EQ(Asked(0).front().size(), 27u);  // counter 0: the level-27 ancestor
  EXPECT_TRUE(Near(bitmap.Pixel(100, 100), 0xFF707070));
}

TEST_P(RectangleTest, DeepestZoomLevelFallsBackToTheWorldTile) {
  // At zoom level 2^31 - 1 every tile index is on the map, and tiles 0 and 1
  // lie so far below the level-1 tile that their offsets there are
  // floor(c * 256 / 2^d) = 0: both squares show its pixel (0, 0). The call
  // must not walk the two billion levels one by one.
  PutTile(0, 0, 1, PatternTile(11));
  quilt_cache* cache = SourceCache();
  Bitmap bitmap;
  Compose(bitmap, 0, 0, 1, 0, 2147483647, cache);
  ASSERT_EQ(bitmap.Width(), 512);
  for (int x : {0, 255, 256, 511})
    for (int y : {0, 255}) EXPECT_TRUE(Near(bitmap.Pixel(x, y), PatternColour(11, 0, 0))) << x;
}

}  // namespace
}  // namespace quilt::testing
