// The layout of a tile store a command reads or writes (core/tile_store.h):
// the one --layout names, or the one the store's folders show.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/store_walk.h"
#include "core/tile_format.h"

namespace quilt::tool {

// --layout quilt|xyz|tms on a subcommand, saying what it applies to.
void AddLayoutOption(CLI::App& sub, std::string& layout, const std::string& what);

// The layout --layout names; Quilt's when it names none (for a store written).
core::StoreLayout NamedLayout(const std::string& option);

// The layout of a store read: the one named, else the one its folders show
// (core::DetectLayout), `empty` for an empty or missing store. Throws
// Failure naming the store when its folders show none.
core::StoreLayout ReadLayout(const std::string& store, const std::string& option,
                             core::StoreLayout empty = core::StoreLayout::kQuilt);

// The system's folder listing, sorted by name when asked (listing order
// varies between file systems).
core::ListFolder StoreListing(bool sorted);
// The system's listing by kinds (no entry's size), each entry handed over as
// it is read.
core::EachInFolder StoreEntries();

// What a walk over a store's files met: how many files, and the first few
// left out with their reasons, for a store that holds files but no tile.
class FilesMet {
 public:
  void Add(const core::WalkedFile& file);
  // Throws Failure naming the store when files were met but no tile.
  void RefuseWithoutTiles(const std::string& store, core::StoreLayout layout) const;
  std::int64_t tiles() const { return tiles_; }

 private:
  std::int64_t files_ = 0, tiles_ = 0;
  std::vector<std::string> examples_;
};

// The format of a file's first bytes (core::FormatOfTile); other when it
// can't be read.
core::TileFormat FormatOfFile(const std::string& path);

}  // namespace quilt::tool
