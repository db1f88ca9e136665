// The tile-store layout.
#include "core/tile_store.h"

#include <gtest/gtest.h>

namespace quilt::core {
namespace {

TEST(TileStore, JoinsRootZoomAndName) {
  EXPECT_EQ(ZoomFolder("root", 5), "root/5");
  EXPECT_EQ(TilePath("root", 5, "trtqr", kSatelliteExtension), "root/5/trtqr.jpg");
  EXPECT_EQ(TilePath("/a/b", 12, "tq", kMapExtension), "/a/b/12/tq.png");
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
