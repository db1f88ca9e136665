#include "cache/cache_dir.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>

#include "cache/format.h"

namespace quilt::cache {
namespace {

// Entries are read and written this many at a time.
constexpr std::size_t kEntriesPerChunk = 4096;

constexpr bool KeyAbove(const TCasheEntry& a, const TCasheEntry& b) { return a.Key > b.Key; }

void EncodeEntry(const TCasheEntry& entry, std::byte* out) {
  detail::StoreLittleEndian(out, static_cast<std::uint64_t>(entry.Key), 8);
  detail::StoreLittleEndian(out + 8, static_cast<std::uint64_t>(entry.Offset), 8);
  detail::StoreLittleEndian(out + 16, static_cast<std::uint32_t>(entry.Size), 4);
}

TCasheEntry DecodeEntry(const std::byte* in) {
  return TCasheEntry{
      static_cast<std::int64_t>(detail::LoadLittleEndian(in, 8)),
      static_cast<std::int64_t>(detail::LoadLittleEndian(in + 8, 8)),
      static_cast<std::int32_t>(static_cast<std::uint32_t>(detail::LoadLittleEndian(in + 16, 4)))};
}

}  // namespace

namespace detail {

bool ReadHeader(platform::File& file, std::int64_t& index_offset) {
  std::array<std::byte, kHeaderBytes> header;
  if (!file.Seek(0) || !file.ReadExact(header.data(), header.size())) return false;
  if (LoadLittleEndian(header.data(), 8) != kCacheMagic) return false;
  index_offset = static_cast<std::int64_t>(LoadLittleEndian(header.data() + 8, 8));
  // Offset 0 is what an interrupted build leaves; an index never overlaps the header.
  return index_offset >= kHeaderBytes;
}

bool WriteHeader(platform::File& file, std::int64_t index_offset) {
  std::array<std::byte, kHeaderBytes> header;
  StoreLittleEndian(header.data(), kCacheMagic, 8);
  StoreLittleEndian(header.data() + 8, static_cast<std::uint64_t>(index_offset), 8);
  return file.Seek(0) && file.WriteAll(header.data(), header.size());
}

bool WriteIndexOffset(platform::File& file, std::int64_t index_offset) {
  std::array<std::byte, 8> field;
  StoreLittleEndian(field.data(), static_cast<std::uint64_t>(index_offset), 8);
  return file.Seek(kIndexOffsetPosition) && file.WriteAll(field.data(), field.size()) &&
         file.Sync();
}

}  // namespace detail

std::int64_t TileKey(std::string_view name) {
  if (name.size() > kMaxKeyedNameLength) return kNoKey;
  std::uint64_t key = 0;
  int shift = 38;
  for (auto letter = name.rbegin(); letter != name.rend(); ++letter, shift -= 2) {
    // 0x71 is "q"; only the low two bits of the difference count.
    const std::uint64_t quarter = (static_cast<unsigned char>(*letter) - 0x71u) & 3u;
    key |= quarter << shift;
  }
  return static_cast<std::int64_t>(key);
}

TCasheDir::~TCasheDir() { Close(); }

platform::File* TCasheDir::Open(const std::string& path) {
  Close();
  auto file =
      std::make_unique<platform::File>(platform::OpenExclusive(path, platform::Access::kReadWrite));
  if (!file->IsOpen()) return nullptr;
  std::int64_t index_offset = 0;
  if (!detail::ReadHeader(*file, index_offset) || !file->Seek(index_offset) ||
      ReadIndex(*file) != 0 || !file->Seek(index_offset)) {
    Close();
    return nullptr;
  }
  stream_ = std::move(file);
  return stream_.get();
}

std::int32_t TCasheDir::Close() {
  std::vector<TCasheEntry>().swap(entries_);
  stream_.reset();
  return 0;
}

const TCasheEntry* TCasheDir::Entry(std::int32_t position) const {
  if (position < 0 || position >= Count()) return nullptr;
  return &entries_[static_cast<std::size_t>(position)];
}

void TCasheDir::Delete(std::int32_t position) {
  if (position < 0 || position >= Count()) return;
  entries_.erase(entries_.begin() + position);
}

std::int32_t TCasheDir::AddTile(std::string_view name, std::int32_t size, std::int64_t offset) {
  const std::int64_t key = TileKey(name);
  if (key == kNoKey) return -1;
  return AddEntry(key, offset, size);
}

std::int32_t TCasheDir::AddEntry(std::int64_t key, std::int64_t offset, std::int32_t size) {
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

std::int32_t TCasheDir::IndexOfName(std::string_view name) const {
  const std::int64_t key = TileKey(name);
  if (key == kNoKey) return -1;
  return IndexOfKey(key);
}

std::int32_t TCasheDir::IndexOfKey(std::int64_t key) const {
  const auto at = std::partition_point(entries_.begin(), entries_.end(),
                                       [key](const TCasheEntry& e) { return e.Key > key; });
  if (at == entries_.end() || at->Key != key) return -1;
  return static_cast<std::int32_t>(at - entries_.begin());
}

std::int32_t TCasheDir::WriteIndex(platform::File& file) const {
  std::array<std::byte, kCountBytes> count;
  detail::StoreLittleEndian(count.data(), static_cast<std::uint32_t>(Count()), 4);
  if (!file.WriteAll(count.data(), count.size())) return -1;
  std::vector<std::byte> chunk(kEntriesPerChunk * kEntryBytes);
  for (std::size_t first = 0; first < entries_.size(); first += kEntriesPerChunk) {
    const std::size_t n = std::min(kEntriesPerChunk, entries_.size() - first);
    for (std::size_t i = 0; i < n; ++i) EncodeEntry(entries_[first + i], &chunk[i * kEntryBytes]);
    if (!file.WriteAll(chunk.data(), n * kEntryBytes)) return -1;
  }
  return 0;
}

std::int32_t TCasheDir::ReadIndex(platform::File& file) {
  const std::int64_t position = file.Position();
  const std::int64_t file_size = file.Size();
  std::array<std::byte, kCountBytes> count_field;
  if (position < 0 || file_size < 0 || !file.ReadExact(count_field.data(), count_field.size())) {
    return -1;
  }
  const auto count = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(detail::LoadLittleEndian(count_field.data(), 4)));
  // The count must describe entries that lie in the file in full; nothing is
  // allocated for entries the file can't hold.
  const std::int64_t room = file_size - position - kCountBytes;
  if (count < 0 || room < 0 || count > room / kEntryBytes ||
      count > std::numeric_limits<std::int32_t>::max() - Count()) {
    return -1;
  }
  const std::size_t old_size = entries_.size();
  entries_.reserve(old_size + static_cast<std::size_t>(count));
  std::vector<std::byte> chunk(
      std::min<std::size_t>(kEntriesPerChunk, static_cast<std::size_t>(count)) * kEntryBytes);
  for (std::size_t left = static_cast<std::size_t>(count); left > 0;) {
    const std::size_t n = std::min(kEntriesPerChunk, left);
    if (!file.ReadExact(chunk.data(), n * kEntryBytes)) {
      entries_.resize(old_size);
      return -1;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const TCasheEntry entry = DecodeEntry(&chunk[i * kEntryBytes]);
      if (entry.Offset < 0 || entry.Size < 0) {
        entries_.resize(old_size);
        return -1;
      }
      entries_.push_back(entry);
    }
    left -= n;
  }
  SettleTail(old_size);
  return 0;
}

bool TCasheDir::ReadTile(std::int32_t position, std::vector<std::byte>& tile) {
  const TCasheEntry* entry = Entry(position);
  if (entry == nullptr || stream_ == nullptr) return false;
  const std::int64_t file_size = stream_->Size();
  if (file_size < 0 || entry->Offset > file_size || entry->Size > file_size - entry->Offset) {
    return false;
  }
  tile.resize(static_cast<std::size_t>(entry->Size));
  return stream_->Seek(entry->Offset) && stream_->ReadExact(tile.data(), tile.size());
}

}  // namespace quilt::cache
