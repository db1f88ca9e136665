// Names of the atomic replacement's temporary files.
#include "core/temporary_name.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

// A scratch folder's name carries its process the same way, before a part
// that mkdtemp fills in.
TEST(TemporaryName, ScratchFoldersNameTheirProcess) {
  EXPECT_EQ(ScratchFolderName(".overviews-", 4242, "XXXXXX"), ".overviews-4242-XXXXXX");
  const std::vector<std::pair<const char*, std::uint32_t>> cases = {
      {".overviews-4242-a1B2c3", 4242}, {".overviews-999999999-x", 999999999},
      {".overviews-4242-", 0},          {".overviews--abc", 0},
      {".overviews-42x-abc", 0},        {".overviews-1234567890-abc", 0},
      {".overviews-abcdef", 0},  // the name before the process id was in it
      {"overviews-4242-abc", 0},        {".quilt-pack-4242-abc", 0},
  };
  for (const auto& [name, owner] : cases) {
    EXPECT_EQ(ScratchFolderOwner(name, ".overviews-"), owner) << name;
  }
  EXPECT_EQ(ScratchFolderOwner(".quilt-pack-7-abc", ".quilt-pack-"), 7u);
  // A temporary file's name is no scratch folder's, and the other way round.
  EXPECT_EQ(TemporaryFileOwner(".quilt-pack-7-abc"), 0u);
  EXPECT_EQ(ScratchFolderOwner(".quilt-7-3", ".quilt-pack-"), 0u);
}

}  // namespace
}  // namespace quilt::core
