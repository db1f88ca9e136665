/*
 * Opens a tile archive and reads it through a callback: the constructor checks the header and the
 * sections it names, then keeps the root directory decoded. A lookup turns z/x/y into an id,
 * FindId goes down from the root through leaf directories to the entry, and ReadTile fetches its
 * bytes; the ForEach methods walk the same tree in id order. Reads after the header pass through
 * ReadIn, which holds them to their section. ReadIn and ReadDirectory throw without the archive's
 * name, which the constructor and the public readers put in front.
 */
#include "pmtiles/archive.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "cli/errors.h"
#include "core/limits.h"
#include "platform/file.h"

namespace quilt::tool::pmtiles {
namespace {

// The end of the root's span, exclusive like every end_id, so an entry at id 2^64 - 1 itself is
// refused.
constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();

// Subtracts instead of adding, since offset + length could wrap past 64 bits and look small.
// Offset 10 and length 20 in a size of 25: 10 <= 25 holds, but 20 <= 15 does not, so false.
bool Inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

Archive::Archive(ReadAt read, std::uint64_t size, std::string name)
    : read_(std::move(read)), size_(size), name_(std::move(name)) {
  try {
    if (size_ < kHeaderBytes) throw Failure("shorter than a PMTiles header");
    std::vector<std::byte> head(kHeaderBytes);
    if (!read_(0, head)) throw Failure("cannot read the header");
    header_ = DecodeHeader(head);
    const struct {
      std::uint64_t offset, length;
      const char* what;
    } sections[] = {{header_.root_offset, header_.root_length, "the root directory"},
                    {header_.metadata_offset, header_.metadata_length, "the metadata"},
                    {header_.leaf_offset, header_.leaf_length, "the leaf directories"},
                    {header_.data_offset, header_.data_length, "the tile data"}};
    for (const auto& s : sections) {
      if (!Inside(s.offset, s.length, size_)) {
        throw Failure(std::string(s.what) + " reaches past the end of the file");
      }
    }
    if (header_.root_length == 0) throw Failure("no root directory");
    if (header_.root_length > kMaxInflatedBytes) throw Failure("a root directory past its limit");
    // No entry points to the root, so one is made up that covers its whole section, with the
    // widest span of ids.
    root_ =
        ReadDirectory(header_.root_offset, header_.root_length,
                      Entry{0, 0, static_cast<std::uint32_t>(header_.root_length), 0}, 0, kNoEnd);
  } catch (const Failure& e) {
    throw Failure(name_ + ": " + e.what());
  }
}

Archive Archive::OpenFile(const std::string& path) {
  // Shared, because std::function needs a callable it can copy; the File lives as long as any copy
  // of the callback.
  auto file = std::make_shared<platform::File>(platform::OpenPlainRead(path));
  const std::optional<std::int64_t> size = file->IsOpen() ? file->Size() : std::nullopt;
  if (!size) {
    throw Failure(path +
                  ": cannot be opened for reading (no such file, not a plain file, "
                  "or no permission)");
  }
  return Archive(
      [file](std::uint64_t offset, std::span<std::byte> out) {
        // An offset past the signed range would turn negative in the cast, so it counts as a
        // failed read.
        return offset <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
               file->ReadAt(out.data(), out.size(), static_cast<std::int64_t>(offset));
      },
      static_cast<std::uint64_t>(*size), path);
}

std::vector<std::byte> Archive::ReadIn(std::uint64_t section_offset, std::uint64_t section_length,
                                       std::uint64_t offset, std::uint64_t length,
                                       const char* what) const {
  // The header's sections were checked against the file's size.
  if (!Inside(offset, length, section_length)) {
    throw Failure(std::string(what) + " at " + std::to_string(offset) + ", " +
                  std::to_string(length) + " bytes, reaches past the end of its section");
  }
  // The length is by now at most the section's, so a damaged one cannot ask for more memory than
  // the archive's size.
  std::vector<std::byte> bytes(static_cast<std::size_t>(length));
  // The sum cannot wrap, as it stays within size_. The read can still fail, for instance when the
  // file got shorter after it was opened.
  if (!read_(section_offset + offset, bytes)) {
    throw Failure(std::string("cannot read ") + what + " at " + std::to_string(offset));
  }
  return bytes;
}

std::vector<Entry> Archive::ReadDirectory(std::uint64_t section_offset,
                                          std::uint64_t section_length, const Entry& pointer,
                                          std::uint64_t first_id, std::uint64_t end_id) const {
  // Limits the packed bytes before they are read; Decompress then holds the inflated ones to the
  // same limit.
  if (pointer.length > kMaxInflatedBytes) throw Failure("a directory past its limit");
  const std::vector<std::byte> packed =
      ReadIn(section_offset, section_length, pointer.offset, pointer.length, "a directory");
  std::vector<Entry> entries =
      DecodeDirectory(Decompress(header_.internal_compression, packed, kMaxInflatedBytes));
  // A leaf holds only the ids of its own span, so no directory is reached twice.
  const Entry& last = entries.back();
  // DecodeDirectory returns at least one entry, with ids ascending and runs that do not overlap,
  // so checking the first and last covers all between. The subtraction comes after last.tile_id <
  // end_id is known and cannot wrap.
  if (entries.front().tile_id < first_id || last.tile_id >= end_id ||
      last.run_length > end_id - last.tile_id) {
    throw Failure("a leaf directory at " + std::to_string(pointer.offset) +
                  " holds tile ids outside its span");
  }
  return entries;
}

std::string Archive::Metadata() const {
  try {
    const std::vector<std::byte> packed = ReadIn(header_.metadata_offset, header_.metadata_length,
                                                 0, header_.metadata_length, "the metadata");
    const std::vector<std::byte> text =
        Decompress(header_.internal_compression, packed, kMaxInflatedBytes);
    return {reinterpret_cast<const char*>(text.data()), text.size()};
  } catch (const Failure& e) {
    throw Failure(name_ + ": " + e.what());
  }
}

std::vector<Entry> Archive::ReadLeaf(const Entry& leaf, std::uint64_t end_id) const {
  try {
    return ReadDirectory(header_.leaf_offset, header_.leaf_length, leaf, leaf.tile_id, end_id);
  } catch (const Failure& e) {
    throw Failure(name_ + ": " + e.what());
  }
}

std::vector<std::byte> Archive::ReadTile(const Entry& tile) const {
  try {
    if (tile.length > static_cast<std::uint64_t>(core::kMaxTileFileBytes)) {
      throw Failure("a tile of " + std::to_string(tile.length) + " bytes, past the limit");
    }
    // The bytes come back as stored: the header's tile_compression is not undone here.
    return ReadIn(header_.data_offset, header_.data_length, tile.offset, tile.length, "a tile");
  } catch (const Failure& e) {
    throw Failure(name_ + ": " + e.what());
  }
}

std::optional<std::vector<std::byte>> Archive::Lookup(const Zxy& tile) const {
  // A z, x or y outside the grid has no id, which counts as no such tile and not as an error.
  const std::optional<std::uint64_t> id = TileId(tile);
  return id ? LookupId(*id) : std::nullopt;
}

std::optional<std::vector<std::byte>> Archive::LookupId(std::uint64_t id) const {
  const std::optional<Entry> entry = FindId(id);
  if (!entry) return std::nullopt;
  return ReadTile(*entry);
}

std::optional<Entry> Archive::FindId(std::uint64_t id, const LeafReader& leaves) const {
  // Keeps the current leaf alive while `directory` points into it; the root needs no owner here.
  std::shared_ptr<const std::vector<Entry>> leaf;
  const std::vector<Entry>* directory = &root_;
  std::uint64_t end_id = kNoEnd;
  for (int depth = 0; depth <= kMaxLeafDepth; ++depth) {
    // The last entry at or before the id.
    const auto after =
        std::upper_bound(directory->begin(), directory->end(), id,
                         [](std::uint64_t value, const Entry& e) { return value < e.tile_id; });
    if (after == directory->begin()) return std::nullopt;
    const Entry& e = *std::prev(after);
    if (e.run_length > 0) {
      // With an entry at id 5 and a run of 3, id 7 gives 2 < 3 and is held; id 8 gives 3 and falls
      // in a gap.
      if (id - e.tile_id >= e.run_length) return std::nullopt;
      return e;
    }
    // Tested after the run length, so the deepest leaf may still hold tiles but no further
    // pointers.
    if (depth == kMaxLeafDepth) break;
    // A leaf's ids end where the next entry starts, or where the parent's span ends for the last
    // entry. Taken before `leaf` is replaced, since `after` may point into the old one.
    const std::uint64_t next_end = after != directory->end() ? after->tile_id : end_id;
    // A LeafReader must not return null, as the result is dereferenced at once.
    leaf = leaves ? leaves(e, next_end)
                  : std::make_shared<const std::vector<Entry>>(ReadLeaf(e, next_end));
    directory = leaf.get();
    end_id = next_end;
  }
  throw Failure(name_ + ": leaf directories nested deeper than " + std::to_string(kMaxLeafDepth));
}

// Goes depth first, which gives id order because each leaf's ids lie before the next entry's.
// False means `each` asked to stop, and it passes up through every level.
bool Archive::Walk(const std::vector<Entry>& directory, std::uint64_t end_id, int depth,
                   const std::function<bool(const Entry&)>& each) const {
  for (std::size_t i = 0; i < directory.size(); ++i) {
    const Entry& e = directory[i];
    if (e.run_length > 0) {
      if (!each(e)) return false;
      continue;
    }
    if (depth == kMaxLeafDepth) {
      throw Failure(name_ + ": leaf directories nested deeper than " +
                    std::to_string(kMaxLeafDepth));
    }
    const std::uint64_t next_end = i + 1 < directory.size() ? directory[i + 1].tile_id : end_id;
    // The leaf is a temporary that lives until this call returns, so only the directories on the
    // current path are in memory.
    if (!Walk(ReadLeaf(e, next_end), next_end, depth + 1, each)) return false;
  }
  return true;
}

void Archive::ForEachEntry(const std::function<bool(const Entry&)>& each) const {
  Walk(root_, kNoEnd, 0, each);
}

void Archive::ForEachTile(const std::function<bool(std::uint64_t id, const Entry&)>& each) const {
  ForEachEntry([&](const Entry& e) {
    for (std::uint64_t k = 0; k < e.run_length; ++k) {
      // A run that would pass the last tile id ends there.
      if (e.tile_id > kNoEnd - k) return false;
      // False here ends the whole walk, not just this run.
      if (!each(e.tile_id + k, e)) return false;
    }
    return true;
  });
}

}  // namespace quilt::tool::pmtiles
