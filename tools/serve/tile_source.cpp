#include "serve/tile_source.h"

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "core/cache_index.h"
#include "core/limits.h"
#include "core/tile_format.h"
#include "core/tile_store.h"
#include "core/web_geometry.h"
#include "platform/served_file.h"
#include "serve/synthetic_tile.h"

namespace quilt::serve {
namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A strong entity tag of three numbers. Formatted in a fixed buffer: GCC 12
// misreads chains of string concatenation as overlapping copies.
std::string Etag(char prefix, uint64_t a, uint64_t b, uint64_t c) {
  char text[80];
  std::snprintf(text, sizeof text, "\"%c%llx-%llx-%llx\"", prefix,
                static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
                static_cast<unsigned long long>(c));
  return text;
}

// The content type from the first bytes of a file span.
const char* ContentTypeAt(const platform::File& file, uint64_t offset, uint64_t size) {
  unsigned char head[4] = {};
  const size_t n = size < sizeof head ? static_cast<size_t>(size) : sizeof head;
  if (!file.ReadAt(head, n, static_cast<int64_t>(offset))) return "application/octet-stream";
  return ContentTypeOf(head, n);
}

// Widens ext to hold tile (column, row) of a zoom level.
// The source's extent from its tiles: the rectangle of the deepest level's.
std::optional<Extent> ExtentOf(const core::TileSetExtent& tiles) {
  if (tiles.Empty()) return std::nullopt;
  return Extent{tiles.min_z + 1, tiles.max_z + 1, tiles.west, tiles.north, tiles.east, tiles.south};
}

class StoreSource final : public TileSource {
 public:
  explicit StoreSource(std::string root)
      : root_(std::move(root)), folder_(platform::OpenFolder(root_)) {}

  std::optional<TileBody> Get(const TileRequest& request) const override {
    const std::string_view extension = core::ExtensionOfKind(request.kind);
    // Opened beneath the root, so nothing outside the store is served.
    platform::FileStatus status;
    platform::File file = platform::OpenPlainReadBeneath(
        folder_, core::TilePath(".", request.tile.zoom, request.tile.name, extension), status);
    if (!file.IsOpen()) return std::nullopt;
    TileBody body;
    body.size = static_cast<uint64_t>(status.size);
    body.content_type = ContentTypeAt(file, 0, body.size);
    body.etag = Etag('f', status.inode, body.size, static_cast<uint64_t>(status.modified_ns));
    body.last_modified = status.modified_ns / 1000000000;
    body.file = std::make_shared<const platform::File>(std::move(file));
    return body;
  }

  std::optional<Extent> Coverage(TileKind kind) const override {
    const std::string_view extension = core::ExtensionOfKind(kind);
    core::TileSetExtent tiles;
    for (int zoom = 1; zoom <= core::kMaxTileZoom; ++zoom) {
      for (const platform::DirectoryEntry& entry :
           platform::ListDirectory(core::ZoomFolder(root_, zoom))) {
        const std::string_view name = core::TileNameOfFile(entry.name);
        if (!entry.is_regular || std::string_view(entry.name).substr(name.size()) != extension)
          continue;
        if (auto tile = TileFromName(name); tile && tile->zoom == zoom)
          tiles.Add({zoom - 1, tile->column, tile->row});
      }
    }
    return ExtentOf(tiles);
  }

 private:
  std::string root_;
  platform::File folder_;
};

class CacheSource final : public TileSource {
 public:
  CacheSource(std::string path, CacheOptions options, std::function<void()> reloaded)
      : path_(std::move(path)), options_(options), reloaded_(std::move(reloaded)) {
    std::string error;
    auto index = Load(error);
    if (!index) throw std::runtime_error(path_ + ": " + error);
    std::atomic_store(&index_, std::shared_ptr<const Index>(std::move(index)));
    next_check_.store(SteadyMs() + options_.recheck_ms);
  }

  std::optional<TileBody> Get(const TileRequest& request) const override {
    const int64_t key = core::TileKey(request.tile.name);
    if (key == core::kNoKey) return std::nullopt;
    MaybeReload();
    const std::shared_ptr<const Index> index = std::atomic_load(&index_);
    auto it = index->entries.find(key);
    if (it == index->entries.end()) return std::nullopt;
    TileBody body;
    body.file = index->file;
    body.offset = it->second.offset;
    body.size = it->second.size;
    std::atomic<const char*>& type = index->types[it->second.slot];
    body.content_type = type.load(std::memory_order_relaxed);
    if (body.content_type == nullptr) {
      body.content_type = ContentTypeAt(*index->file, body.offset, body.size);
      type.store(body.content_type, std::memory_order_relaxed);
    }
    // Tiles are only ever appended to a cache, so an entry's place names its
    // bytes; another file (a rebuilt cache) has another inode.
    body.etag = Etag('c', index->inode, body.offset, body.size);
    body.last_modified = index->modified;
    return body;
  }

  std::optional<Extent> Coverage(TileKind) const override {
    MaybeReload();
    const std::shared_ptr<const Index> index = std::atomic_load(&index_);
    core::TileSetExtent tiles;
    for (const auto& [key, location] : index->entries)
      if (const auto name = core::TileNameOfKey(key))
        if (auto tile = TileFromName(*name)) tiles.Add({tile->zoom - 1, tile->column, tile->row});
    return ExtentOf(tiles);
  }

 private:
  struct Location {
    uint64_t offset;
    uint32_t size;
    uint32_t slot;  // of the entry's content type in Index::types
  };
  struct Index {
    std::shared_ptr<const platform::File> file;
    uint64_t inode = 0, device = 0, index_offset = 0;
    int64_t modified = 0;
    std::unordered_map<int64_t, Location> entries;
    // Each entry's content type once its first look-up read it (nullptr
    // before): tiles in a cache never change.
    std::unique_ptr<std::atomic<const char*>[]> types;
  };

  // Opens the file anew and reads its index; nothing, with a reason, when
  // it is not a complete compact cache.
  std::unique_ptr<Index> Load(std::string& error) const {
    platform::File file = platform::OpenPlainRead(path_);
    const std::optional<platform::FileStatus> status = platform::StatusOf(file);
    if (!status) {
      error = platform::FileExists(path_) ? "not a regular file" : "no such file";
      return nullptr;
    }
    auto index = std::make_unique<Index>();
    index->inode = status->inode;
    index->device = status->device;
    index->modified = status->modified_ns / 1000000000;
    const int64_t file_size = status->size;
    const core::ReadAt read_at = [&file](void* out, size_t size, int64_t offset) {
      return file.ReadAt(out, size, offset);
    };
    const std::optional<core::CacheHeader> header = core::ReadCacheHeader(read_at, file_size);
    if (!header || header->state != core::HeaderState::kComplete) {
      error = "not a compact cache";
      return nullptr;
    }
    index->index_offset = static_cast<uint64_t>(header->index_offset);
    // The count is checked against the file's size before anything is
    // allocated for it.
    const core::IndexCheck count = core::CheckIndexCount(read_at, header->index_offset, file_size);
    if (!count) {
      error = "the compact cache has no complete index";
      return nullptr;
    }
    std::vector<core::CacheEntry> entries;
    // An entry with a negative field is passed over below, not refused.
    if (!core::ReadIndexEntries(read_at, header->index_offset, count.count, entries,
                                core::NegativeFields::kKeep)) {
      error = "cannot read the index";
      return nullptr;
    }
    // An entry that reaches past the file has no tile to give.
    std::erase_if(entries, [&](const core::CacheEntry& entry) {
      return !core::TileInside(entry, file_size);
    });
    // As in the library's open cache, the last entry of a key in file order
    // stands first in the index and wins the look-up.
    const std::vector<size_t> visible = core::VisibleEntries(entries);
    index->entries.reserve(visible.size());
    for (const size_t at : visible) {
      index->entries[entries[at].Key] = Location{static_cast<uint64_t>(entries[at].Offset),
                                                 static_cast<uint32_t>(entries[at].Size), 0};
    }
    index->types = std::make_unique<std::atomic<const char*>[]>(index->entries.size() + 1);
    uint32_t slot = 0;
    for (auto& [key, location] : index->entries) location.slot = slot++;
    index->file = std::make_shared<const platform::File>(std::move(file));
    return index;
  }

  // At most once per recheck period: when the file at the path is another
  // one, or its header names another index (a pack extended it), reads the
  // new index. A cache caught mid-write keeps the old index until the next
  // check.
  void MaybeReload() const {
    int64_t due = next_check_.load(std::memory_order_relaxed);
    const int64_t now = SteadyMs();
    if (now < due || !next_check_.compare_exchange_strong(due, now + options_.recheck_ms,
                                                          std::memory_order_relaxed))
      return;
    std::lock_guard<std::mutex> lock(reload_);
    const std::shared_ptr<const Index> current = std::atomic_load(&index_);
    const std::optional<platform::FileStatus> status = platform::StatusOf(path_);
    if (!status) return;
    bool changed = status->inode != current->inode || status->device != current->device;
    if (!changed) {
      std::byte header[core::kCacheHeaderBytes];
      if (!current->file->ReadAt(header, sizeof header, 0)) return;
      const std::optional<int64_t> at = core::DecodeCacheHeader(header);
      changed = !at || static_cast<uint64_t>(*at) != current->index_offset;
    }
    if (!changed) return;
    std::string error;
    if (auto fresh = Load(error)) {
      std::atomic_store(&index_, std::shared_ptr<const Index>(std::move(fresh)));
      if (reloaded_) reloaded_();
    }
  }

  std::string path_;
  CacheOptions options_;
  std::function<void()> reloaded_;
  mutable std::shared_ptr<const Index> index_;
  mutable std::atomic<int64_t> next_check_{0};
  mutable std::mutex reload_;
};

class SyntheticSource final : public TileSource {
 public:
  std::optional<TileBody> Get(const TileRequest& request) const override {
    TileBody body;
    const bool satellite = request.kind == TileKind::kSatellite;
    body.bytes = satellite ? SyntheticJpeg(request.tile, "kh") : SyntheticPng(request.tile, "mt");
    body.content_type = satellite ? "image/jpeg" : "image/png";
    // The tile is a function of its kind and place alone.
    body.etag =
        Etag(satellite ? 'k' : 'm', static_cast<uint64_t>(request.tile.zoom),
             static_cast<uint64_t>(request.tile.column), static_cast<uint64_t>(request.tile.row));
    return body;
  }

  std::optional<Extent> Coverage(TileKind) const override {
    return Extent{1, core::kMaxTileZoom, 0, 0, 1, 1};
  }
};

}  // namespace

const char* ContentTypeOf(const void* data, size_t size) {
  switch (core::FormatOfTile(std::span(static_cast<const std::byte*>(data), size))) {
    case core::TileFormat::kJpeg:
      return "image/jpeg";
    case core::TileFormat::kPng:
      return "image/png";
    default:
      return "application/octet-stream";
  }
}

std::unique_ptr<TileSource> MakeStoreSource(std::string root) {
  return std::make_unique<StoreSource>(std::move(root));
}

std::unique_ptr<TileSource> MakeCacheSource(const std::string& path, CacheOptions options,
                                            std::function<void()> reloaded) {
  return std::make_unique<CacheSource>(path, options, std::move(reloaded));
}

std::unique_ptr<TileSource> MakeSyntheticSource() { return std::make_unique<SyntheticSource>(); }

}  // namespace quilt::serve
