#include "cache/cache_dir.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <new>

#include "cache/journal.h"
#include "core/little_endian.h"

namespace quilt::cache {
namespace {

// Entries are read and written this many at a time.
constexpr std::size_t kEntriesPerChunk = 4096;
// Positions between two keys of the summary: a look-up ends in a run of
// fewer than this many entries, a few cache lines of the index.
constexpr std::size_t kSummaryStride = 8;

constexpr bool KeyAbove(const TCasheEntry& a, const TCasheEntry& b) { return a.Key > b.Key; }

}  // namespace

std::optional<std::int64_t> ReadHeader(const platform::File& file) {
  std::array<std::byte, core::kCacheHeaderBytes> header;
  if (!file.ReadAt(header.data(), header.size(), 0)) return std::nullopt;
  return core::DecodeCacheHeader(header.data());
}

bool WriteHeader(platform::File& file, std::int64_t index_offset) {
  std::array<std::byte, core::kCacheHeaderBytes> header;
  core::EncodeCacheHeader(header.data(), index_offset);
  return file.Seek(0) && file.WriteAll(header.data(), header.size());
}

bool WriteIndexOffset(platform::File& file, std::int64_t index_offset) {
  std::array<std::byte, 8> field;
  core::StoreLittleEndian(field.data(), static_cast<std::uint64_t>(index_offset), 8);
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
  if (recovery == Recovery::kNoJournal || recovery == Recovery::kFailed) return false;
  const std::optional<std::int64_t> index_offset = ReadHeader(*file);
  const std::optional<std::int64_t> file_size = file->Size();
  std::array<std::byte, core::kCountBytes> count_field;
  if (!index_offset || !file_size ||
      !file->ReadAt(count_field.data(), count_field.size(), *index_offset)) {
    Close();
    return false;
  }
  const std::int32_t count = core::DecodeCount(count_field.data());
  bool bad = false;
  if (!core::IndexFits(count, *index_offset, *file_size) ||
      (!MapOrderedIndex(*file, *index_offset, count, &bad) &&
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
  std::vector<std::int64_t> summary;
  summary.reserve((n + kSummaryStride - 1) / kSummaryStride);
  // The one pass over the index: every entry decoded once, the order checked.
  const std::byte* entry = view.data();
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < n; ++i, entry += core::kEntryBytes) {
    const TCasheEntry e = core::DecodeEntry(entry);
    if (e.Offset < 0 || e.Size < 0) {
      *bad = true;
      return false;
    }
    if (i > 0 && e.Key >= previous) return false;
    if (i % kSummaryStride == 0) summary.push_back(e.Key);
    previous = e.Key;
  }
  view_ = std::move(view);
  mapped_count_ = count;
  BuildSummary(std::move(summary));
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
  std::vector<std::vector<std::int64_t>>().swap(summary_);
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
    return static_cast<std::int64_t>(
        core::LoadLittleEndian(view_.data() + position * core::kEntryBytes, 8));
  }
  return entries_[position].Key;
}

void TCasheDir::BuildSummary(std::vector<std::int64_t> level) const {
  summary_.clear();
  const auto n = static_cast<std::size_t>(Count());
  if (level.empty()) {
    for (std::size_t i = 0; i < n; i += kSummaryStride) level.push_back(KeyAt(i));
  }
  while (!level.empty()) {
    summary_.push_back(std::move(level));
    const std::vector<std::int64_t>& below = summary_.back();
    if (below.size() <= kSummaryStride) break;
    level.clear();
    for (std::size_t i = 0; i < below.size(); i += kSummaryStride) level.push_back(below[i]);
  }
  summary_valid_ = true;
}

std::size_t TCasheDir::FirstNotAbove(std::int64_t key) const {
  if (!summary_valid_) BuildSummary({});
  // Level l + 1 holds every kSummaryStride-th key of level l (level 0 being
  // the index). Keys descend, so the first key not above `key` in a level
  // lies behind the stride before the one found a level up: each level is a
  // count over fewer than kSummaryStride keys, a cache line or a few.
  std::size_t first = 0;
  std::size_t last = summary_.empty() ? 0 : summary_.back().size();
  for (std::size_t level = summary_.size(); level-- > 0;) {
    const std::int64_t* keys = summary_[level].data();
    std::size_t above = 0;
    for (std::size_t i = first; i < last; ++i) above += keys[i] > key ? 1 : 0;
    const std::size_t found = first + above;
    if (found == 0) return 0;
    const std::size_t below =
        level == 0 ? static_cast<std::size_t>(Count()) : summary_[level - 1].size();
    first = (found - 1) * kSummaryStride + 1;
    last = std::min(found * kSummaryStride, below);
  }
  std::size_t above = 0;
  for (std::size_t i = first; i < last; ++i) above += KeyAt(i) > key ? 1 : 0;
  return first + above;
}

std::optional<std::int32_t> TCasheDir::IndexOfKey(std::int64_t key) const {
  const std::size_t at = FirstNotAbove(key);
  if (at >= static_cast<std::size_t>(Count()) || KeyAt(at) != key) return std::nullopt;
  return static_cast<std::int32_t>(at);
}

bool TCasheDir::WriteIndex(platform::File& file) const {
  std::array<std::byte, core::kCountBytes> count;
  core::EncodeCount(count.data(), Count());
  if (!file.WriteAll(count.data(), count.size())) return false;
  std::vector<std::byte> chunk(kEntriesPerChunk * core::kEntryBytes);
  const auto total = static_cast<std::size_t>(Count());
  for (std::size_t first = 0; first < total; first += kEntriesPerChunk) {
    const std::size_t n = std::min(kEntriesPerChunk, total - first);
    for (std::size_t i = 0; i < n; ++i) {
      core::EncodeEntry(*Entry(static_cast<std::int32_t>(first + i)),
                        &chunk[i * core::kEntryBytes]);
    }
    if (!file.WriteAll(chunk.data(), n * core::kEntryBytes)) return false;
  }
  return true;
}

bool TCasheDir::ReadIndex(const platform::File& file, std::int64_t index_offset) {
  const std::optional<std::int64_t> file_size = file.Size();
  std::array<std::byte, core::kCountBytes> count_field;
  if (!file_size || !file.ReadAt(count_field.data(), count_field.size(), index_offset)) {
    return false;
  }
  const std::int32_t count = core::DecodeCount(count_field.data());
  if (!core::IndexFits(count, index_offset, *file_size) ||
      count > std::numeric_limits<std::int32_t>::max() - Count()) {
    return false;
  }
  Materialize();
  const std::size_t old_size = entries_.size();
  entries_.reserve(old_size + static_cast<std::size_t>(count));
  std::vector<std::byte> chunk(
      std::min<std::size_t>(kEntriesPerChunk, static_cast<std::size_t>(count)) * core::kEntryBytes);
  std::int64_t at = index_offset + core::kCountBytes;
  for (std::size_t left = static_cast<std::size_t>(count); left > 0;) {
    const std::size_t n = std::min(kEntriesPerChunk, left);
    if (!file.ReadAt(chunk.data(), n * core::kEntryBytes, at)) {
      entries_.resize(old_size);
      return false;
    }
    at += static_cast<std::int64_t>(n) * core::kEntryBytes;
    for (std::size_t i = 0; i < n; ++i) {
      const TCasheEntry entry = core::DecodeEntry(&chunk[i * core::kEntryBytes]);
      if (entry.Offset < 0 || entry.Size < 0) {
        entries_.resize(old_size);
        return false;
      }
      entries_.push_back(entry);
    }
    left -= n;
  }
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
