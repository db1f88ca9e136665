#include "cache/cache_dir.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <limits>
#include <new>

#include "cache/journal.h"
#include "core/cache_index.h"

namespace quilt::cache {
namespace {

// Positions per group of the summary: one group's distances fill a cache
// line, the first keys of a million entries' groups (500 KB) a core's cache.
constexpr std::size_t kGroup = 16;
// Keys between two keys of a summary level above level 0: each level is a
// count over fewer than this many keys, a cache line or two.
constexpr std::size_t kSummaryStride = 8;
// A distance below a group's first key that doesn't fit 32 bits.
constexpr std::uint32_t kFar = std::numeric_limits<std::uint32_t>::max();

constexpr bool KeyAbove(const TCasheEntry& a, const TCasheEntry& b) { return a.Key > b.Key; }

core::ReadAt ReaderOf(const platform::File& file) {
  return [&file](void* out, std::size_t size, std::int64_t offset) {
    return file.ReadAt(out, size, offset);
  };
}

}  // namespace

std::optional<std::int64_t> ReadHeader(const platform::File& file) {
  const std::optional<std::int64_t> size = file.Size();
  return size ? ReadHeader(file, *size) : std::nullopt;
}

std::optional<std::int64_t> ReadHeader(const platform::File& file, std::int64_t size) {
  const std::optional<core::CacheHeader> header = core::ReadCacheHeader(ReaderOf(file), size);
  if (!header || header->state != core::HeaderState::kComplete) return std::nullopt;
  return header->index_offset;
}

bool WriteHeader(platform::File& file, std::int64_t index_offset) {
  std::array<std::byte, core::kCacheHeaderBytes> header;
  core::EncodeCacheHeader(header.data(), index_offset);
  return file.Seek(0) && file.WriteAll(header.data(), header.size());
}

bool WriteIndexOffset(platform::File& file, std::int64_t index_offset) {
  std::array<std::byte, 8> field;
  core::EncodeIndexOffset(field.data(), index_offset);
  return file.Seek(core::kIndexOffsetPosition) && file.WriteAll(field.data(), field.size()) &&
         file.Sync();
}

TCasheDir::~TCasheDir() { Close(); }

bool TCasheDir::Open(const std::string& path) {
  Close();
  auto file =
      std::make_unique<platform::File>(platform::OpenExclusive(path, platform::Access::kReadWrite));
  if (!file->IsOpen()) return false;
  // An extension that stopped part-way is rolled back from its journal.
  const Recovery recovery = RecoverCache(path, *file);
  if (recovery != Recovery::kNothingToDo && recovery != Recovery::kRolledBack) return false;
  // One look at the size after a rollback, which may have cut the file.
  const std::optional<std::int64_t> file_size = file->Size();
  const std::optional<std::int64_t> index_offset =
      file_size ? ReadHeader(*file, *file_size) : std::nullopt;
  if (!index_offset || !file_size) {
    Close();
    return false;
  }
  const core::IndexCheck check = core::CheckIndexCount(ReaderOf(*file), *index_offset, *file_size);
  bool bad = false;
  if (!check || (!MapOrderedIndex(*file, *index_offset, check.count, &bad) &&
                 (bad || !ReadIndex(*file, *index_offset)))) {
    Close();
    return false;
  }
  stream_ = std::move(file);
  return true;
}

bool TCasheDir::MapOrderedIndex(const platform::File& file, std::int64_t index_offset,
                                std::int32_t count, bool* bad) {
  if (count <= 0 || !entries_.empty()) return false;
  const std::size_t n = static_cast<std::size_t>(count);
  platform::FileView view;
  if (!view.Map(file, index_offset + core::kCountBytes, n * core::kEntryBytes)) return false;
  // The one pass over the index: every entry decoded once, the order
  // checked, the summary built.
  std::int64_t previous = 0;
  const bool ordered = summary_.Build(n, [&](std::size_t i, std::int64_t* key) {
    const TCasheEntry e = core::DecodeEntry(view.data() + i * core::kEntryBytes);
    if (!core::EntryFieldsValid(e)) {
      *bad = true;
      return false;
    }
    if (i > 0 && e.Key >= previous) return false;
    *key = previous = e.Key;
    return true;
  });
  if (!ordered) return false;
  summary_valid_ = true;
  view_ = std::move(view);
  mapped_count_ = count;
  return true;
}

void TCasheDir::Materialize() {
  summary_valid_ = false;
  if (!view_.IsMapped()) return;
  std::vector<TCasheEntry> entries(static_cast<std::size_t>(mapped_count_));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i] = core::DecodeEntry(view_.data() + i * core::kEntryBytes);
  }
  entries_ = std::move(entries);
  view_.Unmap();
  mapped_count_ = 0;
}

void TCasheDir::Close() {
  std::vector<TCasheEntry>().swap(entries_);
  view_.Unmap();
  mapped_count_ = 0;
  summary_.Clear();
  summary_valid_ = false;
  stream_.reset();
}

std::optional<TCasheEntry> TCasheDir::Entry(std::int32_t position) const {
  if (position < 0 || position >= Count()) return std::nullopt;
  if (view_.IsMapped()) {
    return core::DecodeEntry(view_.data() + static_cast<std::size_t>(position) * core::kEntryBytes);
  }
  return entries_[static_cast<std::size_t>(position)];
}

void TCasheDir::Delete(std::int32_t position) {
  if (position < 0 || position >= Count()) return;
  Materialize();
  entries_.erase(entries_.begin() + position);
}

std::optional<std::int32_t> TCasheDir::AddTile(std::string_view name, std::int32_t size,
                                               std::int64_t offset) {
  const std::int64_t key = TileKey(name);
  if (key == kNoKey) return std::nullopt;
  return AddEntry(key, offset, size);
}

std::int32_t TCasheDir::AddEntry(std::int64_t key, std::int64_t offset, std::int32_t size) {
  Materialize();
  // The new entry goes behind every entry of a greater key, so in front of
  // entries of an equal key. Entries arriving in descending order append.
  const TCasheEntry entry{key, offset, size};
  if (entries_.empty() || entries_.back().Key > key) {
    entries_.push_back(entry);
    return Count() - 1;
  }
  const auto at = std::partition_point(entries_.begin(), entries_.end(),
                                       [key](const TCasheEntry& e) { return e.Key > key; });
  const auto position = at - entries_.begin();
  entries_.insert(at, entry);
  return static_cast<std::int32_t>(position);
}

void TCasheDir::AddEntries(std::vector<TCasheEntry> entries) {
  Materialize();
  const std::size_t old_size = entries_.size();
  entries_.insert(entries_.end(), entries.begin(), entries.end());
  SettleTail(old_size);
}

void TCasheDir::SettleTail(std::size_t old_size) {
  const auto mid = entries_.begin() + static_cast<std::ptrdiff_t>(old_size);
  // Entries that each would have been appended: strictly descending, and
  // below the last old one.
  const bool appends = std::adjacent_find(mid, entries_.end(),
                                          [](const TCasheEntry& a, const TCasheEntry& b) {
                                            return a.Key <= b.Key;
                                          }) == entries_.end() &&
                       (old_size == 0 || mid == entries_.end() || std::prev(mid)->Key > mid->Key);
  if (appends) return;
  // One insertion after the other leaves, among equal keys, the entry added
  // last in front: reversing and then sorting stably gives the same order.
  std::reverse(mid, entries_.end());
  std::stable_sort(mid, entries_.end(), KeyAbove);
  if (old_size == 0) return;
  // New entries go in front of old ones of an equal key; a merge keeps the
  // first range first among equals.
  const auto new_count = entries_.end() - mid;
  std::rotate(entries_.begin(), mid, entries_.end());
  std::inplace_merge(entries_.begin(), entries_.begin() + new_count, entries_.end(), KeyAbove);
}

std::optional<std::int32_t> TCasheDir::IndexOfName(std::string_view name) const {
  const std::int64_t key = TileKey(name);
  if (key == kNoKey) return std::nullopt;
  return IndexOfKey(key);
}

std::int64_t TCasheDir::KeyAt(std::size_t position) const {
  if (view_.IsMapped()) {
    return core::DecodeEntryKey(view_.data() + position * core::kEntryBytes);
  }
  return entries_[position].Key;
}

void TCasheDir::Summary::Clear() {
  std::vector<std::vector<std::int64_t>>().swap(levels);
  std::vector<std::uint32_t>().swap(distances);
}

template <typename KeyOf>
bool TCasheDir::Summary::Build(std::size_t count, KeyOf key_of) {
  Clear();
  if (count == 0) return true;
  const std::size_t groups = (count + kGroup - 1) / kGroup;
  std::vector<std::int64_t> firsts(groups);
  distances.reserve(groups * kGroup);
  std::int64_t key = 0;
  std::array<std::uint64_t, kGroup> full{};  // the group's distances in 64 bits
  for (std::size_t group = 0, position = 0; group < groups; ++group) {
    const std::size_t size = std::min(kGroup, count - position);
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < size; ++i) {
      if (!key_of(position++, &key)) {
        Clear();
        return false;
      }
      if (i == 0) firsts[group] = key;
      // Keys descend, so the distance is exact in 64 bits whatever the keys.
      full[i] = static_cast<std::uint64_t>(firsts[group]) - static_cast<std::uint64_t>(key);
      any |= full[i];
    }
    // Distances shifted right as far as it takes them to fit 32 bits and
    // their low zero bits allow, exact either way: keys of one zoom level
    // end in as many zero bits, so a sparse index fits too. The first
    // distance is 0; its slot holds the shift.
    const int fit = std::max(static_cast<int>(std::bit_width(full[size - 1])) - 32, 0);
    const int shift = any == 0 ? 0 : std::min(fit, std::countr_zero(any));
    distances.push_back(static_cast<std::uint32_t>(shift));
    for (std::size_t i = 1; i < size; ++i) {
      const std::uint64_t distance = full[i] >> shift;
      distances.push_back(distance < kFar ? static_cast<std::uint32_t>(distance) : kFar);
    }
  }
  // kFar behind the last key is never counted as above a key.
  distances.resize(groups * kGroup, kFar);
  levels.push_back(std::move(firsts));
  while (levels.back().size() > kSummaryStride) {
    const std::vector<std::int64_t>& below = levels.back();
    std::vector<std::int64_t> level;
    level.reserve((below.size() + kSummaryStride - 1) / kSummaryStride);
    for (std::size_t i = 0; i < below.size(); i += kSummaryStride) level.push_back(below[i]);
    levels.push_back(std::move(level));
  }
  return true;
}

void TCasheDir::BuildSummary() const {
  summary_.Build(static_cast<std::size_t>(Count()),
                 [this](std::size_t position, std::int64_t* key) {
                   *key = KeyAt(position);
                   return true;
                 });
  summary_valid_ = true;
}

std::optional<std::int32_t> TCasheDir::IndexOfKey(std::int64_t key) const {
  if (!summary_valid_) BuildSummary();
  const std::vector<std::vector<std::int64_t>>& levels = summary_.levels;
  if (levels.empty()) return std::nullopt;
  // Level l + 1 holds every kSummaryStride-th key of level l. Keys descend,
  // so the first key not above `key` in a level lies behind the stride
  // before the one found a level up: each level is a count over fewer than
  // kSummaryStride keys.
  std::size_t first = 0;
  std::size_t last = levels.back().size();
  std::size_t found = 0;
  for (std::size_t level = levels.size(); level-- > 0;) {
    const std::int64_t* keys = levels[level].data();
    std::size_t above = 0;
    for (std::size_t i = first; i < last; ++i) above += keys[i] > key ? 1 : 0;
    found = first + above;
    if (found == 0) {
      if (levels[0][0] != key) return std::nullopt;
      return 0;
    }
    if (level == 0) break;
    first = (found - 1) * kSummaryStride + 1;
    last = std::min(found * kSummaryStride, levels[level - 1].size());
    if (level == 1) {
      // The group's distances are what a large index finds in no near
      // cache: fetch the lines of every group level 0 can still pick while
      // it is counted.
      for (std::size_t group = first - 1; group < last; ++group) {
        __builtin_prefetch(summary_.distances.data() + group * kGroup);
      }
    }
  }
  // The first key not above `key` lies in the group of the last first key
  // above it, or is the next group's first key. A key of the group is above
  // `key` when its distance below the group's first key is less than
  // `key`'s; the distances ascend, so counting them gives the position, and
  // the index itself is read only for distances that don't fit.
  const std::size_t group = found - 1;
  const std::size_t next = (group + 1) * kGroup;
  const std::uint32_t* distances = summary_.distances.data() + group * kGroup;
  const std::uint32_t shift = distances[0];
  const std::uint64_t distance =
      static_cast<std::uint64_t>(levels[0][group]) - static_cast<std::uint64_t>(key);
  // The group's distances are multiples of 2^shift: one is less than
  // `distance` when its shifted value is less than `distance` / 2^shift
  // rounded up, and equal when it is that and nothing was rounded.
  const std::uint64_t up = ((distance - 1) >> shift) + 1;
  const std::uint32_t bound = up < kFar ? static_cast<std::uint32_t>(up) : kFar;
  std::size_t above = 1;  // the first key
  for (std::size_t i = 1; i < kGroup; ++i) above += distances[i] < bound ? 1 : 0;
  std::size_t at = group * kGroup + above;
  bool holds = false;
  if (bound < kFar) {
    // A distance behind the last key is kFar, never equal to the bound.
    holds = at < next ? distances[above] == bound && (up << shift) == distance
                      : found < levels[0].size() && levels[0][found] == key;
  } else {
    // Keys whose distance didn't fit may still be above `key`.
    const std::size_t end = std::min(next, static_cast<std::size_t>(Count()));
    while (at < end && KeyAt(at) > key) ++at;
    holds = at < static_cast<std::size_t>(Count()) && KeyAt(at) == key;
  }
  if (!holds) return std::nullopt;
  return static_cast<std::int32_t>(at);
}

bool TCasheDir::WriteIndex(platform::File& file) const {
  return core::WriteCacheIndex(
      [&file](const std::byte* bytes, std::size_t size) { return file.WriteAll(bytes, size); },
      Count(), [this](std::size_t i) { return *Entry(static_cast<std::int32_t>(i)); });
}

bool TCasheDir::ReadIndex(const platform::File& file, std::int64_t index_offset) {
  const std::optional<std::int64_t> file_size = file.Size();
  if (!file_size) return false;
  const core::ReadAt read_at = ReaderOf(file);
  const core::IndexCheck check = core::CheckIndexCount(
      read_at, index_offset, *file_size, std::numeric_limits<std::int32_t>::max() - Count());
  if (!check) return false;
  Materialize();
  const std::size_t old_size = entries_.size();
  if (!core::ReadIndexEntries(read_at, index_offset, check.count, entries_)) return false;
  SettleTail(old_size);
  return true;
}

bool TCasheDir::ReadTile(std::int32_t position, std::vector<std::byte>& tile) const {
  const std::optional<TCasheEntry> entry = Entry(position);
  if (!entry || !IsOpen()) return false;
  const std::optional<std::int64_t> file_size = stream_->Size();
  if (!file_size || !core::TileInside(*entry, *file_size)) return false;
  try {
    tile.resize(static_cast<std::size_t>(entry->Size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return stream_->ReadAt(tile.data(), tile.size(), entry->Offset);
}

}  // namespace quilt::cache
