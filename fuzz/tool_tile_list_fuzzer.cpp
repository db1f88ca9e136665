// Arbitrary bytes as the tile list file of `quilt fetch --tiles-from`: the
// reader refuses it with std::runtime_error or gives tiles on the map of
// zoom levels 1..kMaxTileZoom, and the lines written for them (as --failed
// writes them) read back to the same tiles.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/limits.h"
#include "core/web_numbering.h"
#include "fetcher/tile_list.h"
#include "support/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quilt::testing::ScratchDir work("quilt-fuzz", quilt::testing::ScratchDir::Where::kMemory);
  const std::string input = work / "tiles.txt";
  if (!quilt::testing::WriteFile(input, {reinterpret_cast<const char*>(data), size})) std::abort();
  std::vector<quilt::core::TileIndex> tiles;
  try {
    tiles = quilt::tool::ReadTileList(input, quilt::core::kMaxTileZoom - 1);
  } catch (const std::runtime_error&) {
    return 0;
  }
  std::string lines;
  for (const quilt::core::TileIndex& tile : tiles) {
    if (tile.zoom < 1 || tile.zoom > quilt::core::kMaxTileZoom || !quilt::core::IsOnMap(tile))
      std::abort();
    lines += quilt::tool::TileListLine(tile, "a comment") + "\n";
  }
  const std::string copy = work / "copy.txt";
  if (!quilt::testing::WriteFile(copy, lines)) std::abort();
  const std::vector<quilt::core::TileIndex> again =
      quilt::tool::ReadTileList(copy, quilt::core::kMaxTileZoom - 1);
  if (again.size() != tiles.size()) std::abort();
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (again[i].zoom != tiles[i].zoom || again[i].column != tiles[i].column ||
        again[i].row != tiles[i].row) {
      std::abort();
    }
  }
  return 0;
}
