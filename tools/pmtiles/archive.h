// A PMTiles archive opened for reading through a ReadAt callback (a file,
// or later ranges over HTTP): tiles looked up by z/x/y, or all of them in
// tile-id order. Every offset and length the archive holds is checked
// against its size and its sections before anything is read, so a hostile
// file fails with Failure, never with a read past its end. The reader keeps
// no state past the root directory: one object serves many threads when the
// callback does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pmtiles/codec.h"

namespace quilt::tool::pmtiles {

// Fills `out` with the bytes at `offset`; false when they can't all be read.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::byte> out)>;

// The entries of a leaf directory (as Archive::ReadLeaf gives them), from
// wherever a reader keeps the ones it read before.
using LeafReader = std::function<std::shared_ptr<const std::vector<Entry>>(const Entry& leaf,
                                                                           std::uint64_t end_id)>;

// Leaf directories below the root that a reader follows.
inline constexpr int kMaxLeafDepth = 3;

class Archive {
 public:
  // Reads and checks the header and the root directory of an archive of
  // `size` bytes. Failures name `name`.
  Archive(ReadAt read, std::uint64_t size, std::string name);
  // A file, read by offset.
  static Archive OpenFile(const std::string& path);

  const Header& header() const { return header_; }
  std::uint64_t size() const { return size_; }
  const std::string& name() const { return name_; }
  const std::vector<Entry>& root() const { return root_; }

  // The metadata's text, decompressed.
  std::string Metadata() const;

  // A tile's bytes, or nothing when the archive has no such tile.
  std::optional<std::vector<std::byte>> Lookup(const Zxy& tile) const;
  std::optional<std::vector<std::byte>> LookupId(std::uint64_t id) const;
  // The tile entry whose run holds the id, or nothing; leaves come from
  // `leaves` when given, else are read anew.
  std::optional<Entry> FindId(std::uint64_t id, const LeafReader& leaves = {}) const;

  // Every tile entry (run length > 0) in tile-id order, runs not expanded;
  // stops when `each` returns false.
  void ForEachEntry(const std::function<bool(const Entry&)>& each) const;
  // Every tile: each id of every entry's run; stops when `each` returns false.
  void ForEachTile(const std::function<bool(std::uint64_t id, const Entry&)>& each) const;

  // The entries of the leaf directory that `leaf` (run length 0) points to;
  // they must lie in [leaf.tile_id, end_id).
  std::vector<Entry> ReadLeaf(const Entry& leaf, std::uint64_t end_id) const;
  // The bytes of a tile entry.
  std::vector<std::byte> ReadTile(const Entry& tile) const;

 private:
  // `length` bytes at `offset` of a section; throws naming `what` unless they lie inside it.
  std::vector<std::byte> ReadIn(std::uint64_t section_offset, std::uint64_t section_length,
                                std::uint64_t offset, std::uint64_t length, const char* what) const;
  std::vector<Entry> ReadDirectory(std::uint64_t section_offset, std::uint64_t section_length,
                                   const Entry& pointer, std::uint64_t first_id,
                                   std::uint64_t end_id) const;
  bool Walk(const std::vector<Entry>& directory, std::uint64_t end_id, int depth,
            const std::function<bool(const Entry&)>& each) const;

  ReadAt read_;
  std::uint64_t size_ = 0;
  std::string name_;
  Header header_;
  std::vector<Entry> root_;
};

}  // namespace quilt::tool::pmtiles
