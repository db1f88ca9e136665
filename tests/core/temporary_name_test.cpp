// Names of the atomic replacement's temporary files.
#include "core/temporary_name.h"

#include <gtest/gtest.h>

#include <string>

#include "core/tile_name.h"
#include "core/tile_store.h"

namespace quilt::core {
namespace {

// Cutting the last four characters as an extension leaves ".quilt-42", which doesn't start with
// "t", so a leftover temporary file can't pass for a tile.
TEST(TemporaryName, NamesItsProcessAndIsNoTileName) {
  const std::string name = TemporaryFileName(4242, 7);
  EXPECT_EQ(name, ".quilt-4242-7");
  EXPECT_EQ(TemporaryFileOwner(name), 4242u);
  EXPECT_FALSE(TileOfName(TileNameOfFile(name)).has_value());
  EXPECT_EQ(TemporaryFileOwner(TemporaryFileName(999999999, 0)), 999999999u);
}

// An owner of 0 means the name isn't a temporary file's. Ten digits are refused, while nine pass
// above.
TEST(TemporaryName, OtherNamesHaveNoOwner) {
  for (const char* name : {"", ".quilt-", ".quilt-12", ".quilt-12-", ".quilt--3", ".quilt-1x-2",
                           ".quilt-12-3a", ".quilt-1234567890-1", "quilt-12-3", "trtqr.jpg"}) {
    EXPECT_EQ(TemporaryFileOwner(name), 0u) << name;
  }
}

}  // namespace
}  // namespace quilt::core
