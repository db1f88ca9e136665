// Writes a PMTiles archive, clustered: tiles come in ascending tile-id order
// and their bytes go once, in that order, to a temporary file beside the
// archive, each distinct content once (a repeat of the tile just before
// extends its entry's run; any other repeat shares the first one's offset;
// repeats are found by hash and confirmed byte for byte). The tile data
// start after the first 16 KiB, which are kept for the header and the root
// directory, so no tile is copied: Commit appends the leaf directories,
// writes the header and the root directory into the first 16 KiB, with the
// metadata after them when it fits there and after the leaves otherwise,
// and renames the temporary into place, so a writer that is not committed
// leaves nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/repeat_finder.h"
#include "platform/file.h"
#include "pmtiles/codec.h"

namespace quilt::tool::pmtiles {

class ArchiveWriter {
 public:
  // Throws Failure naming `path` when the temporary can't be made.
  explicit ArchiveWriter(std::string path);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Tiles in strictly ascending id order; bytes never empty.
  void AddTile(std::uint64_t id, std::span<const std::byte> bytes);

  struct Totals {
    std::uint64_t addressed = 0;  // tiles
    std::uint64_t entries = 0;    // tile entries, runs counted once
    std::uint64_t contents = 0;   // distinct tile contents stored
    std::uint64_t data_bytes = 0;
    std::uint64_t bytes_saved = 0;  // by storing repeats once
    std::size_t leaf_directories = 0;
  };
  // `fields` gives the tile type, zooms, bounds and center; the writer sets
  // the sections, counts and compressions. Throws when no tile was added.
  Totals Commit(const Header& fields, std::string_view metadata_json);

 private:
  // Whether the tile data at `offset` are `bytes`.
  bool SameBytes(std::uint64_t offset, std::span<const std::byte> bytes);

  std::string path_;
  std::string partial_;
  platform::File out_;
  std::uint64_t data_size_ = 0;
  std::vector<Entry> entries_;
  std::vector<std::byte> previous_;  // the last tile's bytes
  core::RepeatFinder stored_;        // offsets of the contents in the tile data
  std::vector<std::byte> scratch_;
  Totals totals_;
  bool committed_ = false;
};

}  // namespace quilt::tool::pmtiles
