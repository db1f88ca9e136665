#include "cache/builder.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

#include "cache/cache_dir.h"
#include "core/limits.h"
#include "core/text.h"
#include "core/tile_store.h"
#include "platform/file.h"

namespace quilt::cache {
namespace {

// Tiles are copied through one buffer of at most this size.
constexpr std::size_t kCopyBufferBytes = std::size_t{1} << 20;

// Copies exactly `size` bytes of `tile` to the cache file's position.
bool CopyTile(platform::File& tile, platform::File& cache, std::int64_t size,
              std::vector<std::byte>& buffer) {
  for (std::int64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
    if (!tile.ReadExact(buffer.data(), n) || !cache.WriteAll(buffer.data(), n)) return false;
    left -= static_cast<std::int64_t>(n);
  }
  return true;
}

class Builder {
 public:
  Builder(platform::File& cache, TCasheDir& index, std::int64_t data_end, bool header_cleared)
      : cache_(cache), index_(index), data_end_(data_end), header_cleared_(header_cleared) {}

  // Packs the tiles of one folder that the index lacks. False when the
  // cache file can't be prepared for the first new tile.
  bool PackFolder(const std::string& folder) {
    for (const platform::DirectoryEntry& item : platform::ListDirectory(folder)) {
      if (item.name == "." || item.name == "..") continue;
      const std::string_view name = core::TileNameOfFile(item.name);
      const std::int64_t key = core::TileKey(name);
      if (key == core::kNoKey || index_.IndexOfKey(key) || added_keys_.contains(key)) continue;
      // Subdirectories, pipes and devices are no tiles (a pipe would block the open).
      if (!item.is_regular) continue;
      platform::File tile =
          platform::OpenExclusive(core::JoinPath(folder, item.name), platform::Access::kRead);
      if (!tile.IsOpen()) continue;  // held by another opener, or gone
      // The size of the file as it is held now; a tile of 2 GiB or more has no entry size.
      const std::optional<std::int64_t> held_size = tile.Size();
      if (!held_size || *held_size > std::numeric_limits<std::int32_t>::max()) continue;
      const std::int64_t size = *held_size;
      if (static_cast<std::int64_t>(index_.Count()) + static_cast<std::int64_t>(added_.size()) >=
          std::numeric_limits<std::int32_t>::max()) {
        return true;
      }
      if (!header_cleared_ && !ClearHeader()) return false;
      if (buffer_.empty()) buffer_.resize(kCopyBufferBytes);
      if (!CopyTile(tile, cache_, size, buffer_)) {
        // A tile that can't be copied in full is left out; the next one
        // overwrites whatever part of it was written.
        if (!cache_.Seek(data_end_)) return false;
        continue;
      }
      added_.push_back(TCasheEntry{key, data_end_, static_cast<std::int32_t>(size)});
      added_keys_.insert(key);
      data_end_ += size;
    }
    return true;
  }

  std::int64_t data_end() const { return data_end_; }
  std::vector<TCasheEntry> TakeAdded() { return std::move(added_); }

 private:
  // The first new tile of an extension overwrites the old index: the header
  // stops pointing at it first, so an interrupted extension leaves index
  // offset 0, which every reader refuses, instead of tile bytes read as an index.
  bool ClearHeader() {
    if (!WriteIndexOffset(cache_, 0) || !cache_.Seek(data_end_)) return false;
    header_cleared_ = true;
    return true;
  }

  platform::File& cache_;
  TCasheDir& index_;
  std::int64_t data_end_;
  bool header_cleared_;
  std::vector<TCasheEntry> added_;
  std::unordered_set<std::int64_t> added_keys_;
  std::vector<std::byte> buffer_;
};

}  // namespace

bool CreateCompactCashe(const std::string& root, const std::string& cache_path) {
  TCasheDir index;
  platform::File cache;
  std::int64_t data_end = core::kCacheHeaderBytes;
  const bool extending = platform::FileExists(cache_path);
  if (extending) {
    cache = platform::OpenExclusive(cache_path, platform::Access::kReadWrite);
    if (!cache.IsOpen()) return false;
    // Only reads until the file is known to be a complete cache.
    const std::optional<std::int64_t> index_offset = ReadHeader(cache);
    if (!index_offset || !index.ReadIndex(cache, *index_offset)) return false;
    data_end = *index_offset;
    if (!cache.Seek(data_end)) return false;
  } else {
    cache = platform::CreateExclusive(cache_path);
    if (!cache.IsOpen()) return false;
    // Index offset 0 until the end: an interrupted build is refused when opened.
    if (!WriteHeader(cache, 0)) return false;
  }

  // A new cache says offset 0 already.
  Builder builder(cache, index, data_end, /*header_cleared=*/!extending);
  for (std::int32_t zoom = core::kMinZoom; zoom <= core::kMaxCacheZoom; ++zoom) {
    const std::string folder = core::ZoomFolder(root, zoom);
    if (!platform::DirectoryExists(folder)) continue;
    if (!builder.PackFolder(folder)) return false;
  }
  index.AddEntries(builder.TakeAdded());

  // Tiles and index reach the medium before the header points at the index.
  if (!cache.Seek(builder.data_end()) || !index.WriteIndex(cache) || !cache.Sync() ||
      !WriteIndexOffset(cache, builder.data_end())) {
    return false;
  }
  return true;
}

}  // namespace quilt::cache
