// The open compact cache: the index of a cache file, ordered by tile key, and
// the cache file itself, held without sharing. The file layout is in
// core/cache_format.h. An index in descending key order without duplicate
// keys, as this library writes them, is searched in place in the file (mapped
// from the page cache) until the index is first changed; any other index is
// loaded into memory and settled into that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cache_format.h"
#include "platform/file.h"
#include "platform/file_view.h"

namespace quilt::cache {

using core::kNoKey;
using core::TileKey;
using TCasheEntry = core::CacheEntry;

// Reads the header at the start of the file: its index offset, or nothing
// when it is no complete cache's header. The second form takes the file's
// size as the caller just read it.
std::optional<std::int64_t> ReadHeader(const platform::File& file);
std::optional<std::int64_t> ReadHeader(const platform::File& file, std::int64_t size);
// Writes the 16-byte header at the start of the file.
bool WriteHeader(platform::File& file, std::int64_t index_offset);
// Writes the index offset at byte 8 and flushes it to the medium.
bool WriteIndexOffset(platform::File& file, std::int64_t index_offset);

class TCasheDir {
 public:
  TCasheDir() = default;
  ~TCasheDir();
  TCasheDir(const TCasheDir&) = delete;
  TCasheDir& operator=(const TCasheDir&) = delete;

  // Opens an existing cache file for reading and writing without sharing,
  // checks the magic and the index, and maps an ordered index or loads any
  // other. A file whose extension stopped part-way is rolled back from its
  // journal first. False (with the object closed) when the file can't be
  // opened or is not a complete cache, as ReadIndex tells it. An open file is
  // closed first.
  bool Open(const std::string& path);
  // Empties the index and closes the file.
  void Close();
  bool IsOpen() const { return stream_ != nullptr; }

  std::int32_t Count() const {
    return view_.IsMapped() ? mapped_count_ : static_cast<std::int32_t>(entries_.size());
  }
  // Whether the index is searched in place in the file.
  bool IsMapped() const { return view_.IsMapped(); }
  // The entry at a position, or nothing when the position is outside
  // 0..Count()-1.
  std::optional<TCasheEntry> Entry(std::int32_t position) const;
  // Removes the entry at a position; does nothing outside 0..Count()-1.
  void Delete(std::int32_t position);

  // Insert an entry so that the index stays in descending key order, in
  // front of entries of an equal key; return its position. AddTile adds
  // nothing and gives nothing for a name without a key.
  std::optional<std::int32_t> AddTile(std::string_view name, std::int32_t size,
                                      std::int64_t offset);
  std::int32_t AddEntry(std::int64_t key, std::int64_t offset, std::int32_t size);
  // Adds entries as AddEntry would one after the other, in the order given,
  // in O((n + m) log) time instead of one insertion each.
  void AddEntries(std::vector<TCasheEntry> entries);

  // The first position holding the name's key.
  std::optional<std::int32_t> IndexOfName(std::string_view name) const;
  // The first position holding a key.
  std::optional<std::int32_t> IndexOfKey(std::int64_t key) const;

  // Writes the count and every entry in index order at the file's current
  // position. False when a write failed.
  bool WriteIndex(platform::File& file) const;
  // Reads a count and that many entries at `index_offset` and adds them as
  // AddEntry would. False, adding nothing, when the count is negative or the
  // entries don't lie inside the file in full, or when an entry holds a
  // negative offset or size. An entry whose tile reaches past the end of the
  // file is kept; reading that tile fails.
  bool ReadIndex(const platform::File& file, std::int64_t index_offset);

  // Copies the bytes of the tile at a position into `tile`, reading at its
  // offset without moving a file position. False when the position is out of
  // range, the entry doesn't lie inside the file, or the memory can't be had;
  // the file's size is checked before anything is allocated.
  bool ReadTile(std::int32_t position, std::vector<std::byte>& tile) const;

 private:
  // Entries from old_size on were appended in the order they were added;
  // moves them to where AddEntry one after the other would have put them.
  void SettleTail(std::size_t old_size);
  // Maps the index of `count` entries at `index_offset` when it is in
  // descending key order without duplicates, building the summary on the
  // way. False, with nothing mapped, for any other index; *bad is set when an
  // entry holds a negative offset or size (the file is then no cache).
  bool MapOrderedIndex(const platform::File& file, std::int64_t index_offset, std::int32_t count,
                       bool* bad);
  // Copies a mapped index into entries_ before the first change.
  void Materialize();
  std::int64_t KeyAt(std::size_t position) const;
  // Builds the summary from the index.
  void BuildSummary() const;

  // The keys as a look-up reads them, small enough to stay in the processor's
  // caches where the index would not: the positions in groups of kGroup,
  // each key held as its distance below the group's first key.
  struct Summary {
    // Level 0: the first key of each group; level l + 1: every
    // kSummaryStride-th key of level l, up to one of at most kSummaryStride
    // keys. A look-up reads one short run of each level and one group.
    std::vector<std::vector<std::int64_t>> levels;
    // kGroup per group: each key's distance below the group's first key,
    // shifted right by the group's shift, which the first slot holds;
    // UINT32_MAX for a distance that doesn't fit and behind the last key.
    std::vector<std::uint32_t> distances;

    void Clear();
    // Builds the summary of `count` keys, key_of(position, &key) giving
    // them in index order; false, with the summary empty, as soon as key_of
    // gives false.
    template <typename KeyOf>
    bool Build(std::size_t count, KeyOf key_of);
  };

  std::vector<TCasheEntry> entries_;  // the index, unless it is mapped
  platform::FileView view_;           // the mapped index: the entries, packed as in the file
  std::int32_t mapped_count_ = 0;
  // Rebuilt after a change.
  mutable Summary summary_;
  mutable bool summary_valid_ = false;
  std::unique_ptr<platform::File> stream_;
};

}  // namespace quilt::cache
