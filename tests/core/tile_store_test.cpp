// The tile-store layout.
#include "core/tile_store.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace quilt::core {
namespace {

TEST(TileStore, JoinsRootZoomAndName) {
  // The system's separator: "/", or "\\" on Windows (root\5\trtqr.jpg).
  const std::string s(1, kPathSeparator);
  EXPECT_EQ(ZoomFolder("root", 5), "root" + s + "5");
  EXPECT_EQ(TilePath("root", 5, "trtqr", kSatelliteExtension), "root" + s + "5" + s + "trtqr.jpg");
  // The root is used as given.
  EXPECT_EQ(TilePath("/a/b", 12, "tq", kMapExtension), "/a/b" + s + "12" + s + "tq.png");
}

TEST(TileStore, NamesTheTileOfAFile) {
  EXPECT_EQ(TileNameOfFile("trtqr.jpg"), "trtqr");
  EXPECT_EQ(TileNameOfFile("t.png"), "t");
  // The extension is any four characters; shorter names stand for nothing.
  EXPECT_EQ(TileNameOfFile("tq.abc"), "tq");
  EXPECT_EQ(TileNameOfFile(".jpg"), "");
  EXPECT_EQ(TileNameOfFile("jpg"), "");
}

}  // namespace
}  // namespace quilt::core
