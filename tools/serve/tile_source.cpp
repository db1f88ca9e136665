#include "serve/tile_source.h"

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <stdexcept>
#include <unordered_map>

#include "core/cache_index.h"
#include "core/journal_format.h"
#include "core/limits.h"
#include "core/store_walk.h"
#include "core/tile_format.h"
#include "core/tile_store.h"
#include "core/web_geometry.h"
#include "platform/file_view.h"
#include "platform/served_file.h"
#include "serve/file_watch.h"
#include "serve/held_state.h"
#include "serve/open_tiles.h"

namespace quilt::serve {

// A strong entity tag of three numbers in hexadecimal, written by hand:
// it is made for every answer.
std::string Etag(char prefix, uint64_t a, uint64_t b, uint64_t c) {
  char text[64];
  size_t n = 0;
  text[n++] = '"';
  text[n++] = prefix;
  const uint64_t numbers[] = {a, b, c};
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) text[n++] = '-';
    int shift = 60;
    while (shift > 0 && (numbers[i] >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) text[n++] = "0123456789abcdef"[(numbers[i] >> shift) & 15];
  }
  text[n++] = '"';
  return std::string(text, n);
}

const char* ContentTypeAt(const platform::File& file, uint64_t offset, uint64_t size) {
  unsigned char head[core::kFormatSignatureBytes] = {};
  const size_t n = size < sizeof head ? static_cast<size_t>(size) : sizeof head;
  if (!file.ReadAt(head, n, static_cast<int64_t>(offset))) return "application/octet-stream";
  return ContentTypeOf(head, n);
}

SourceReply Unavailable(const std::string& path, const std::string& why) {
  SourceReply reply;
  reply.status = 503;
  reply.reason.reserve(path.size() + why.size() + 2);
  reply.reason.append(path).append(": ").append(why);
  reply.retry_after.assign(1, '1');
  return reply;
}

std::optional<Extent> ExtentOf(const core::TileSetExtent& tiles) {
  if (tiles.Empty()) return std::nullopt;
  return Extent{tiles.min_z + 1, tiles.max_z + 1, tiles.west, tiles.north, tiles.east, tiles.south};
}

std::optional<CacheIndex> ReadCacheIndex(const core::ReadAt& read_at, int64_t file_size,
                                         const std::string& path, std::string& error,
                                         bool* extending) {
  const std::optional<core::CacheHeader> header = core::ReadCacheHeader(read_at, file_size);
  if (header && header->state == core::HeaderState::kExtending) {
    if (extending != nullptr) *extending = true;
    error = "an extension stopped part-way: run quilt cache recover ";
    error.append(path);
    return std::nullopt;
  }
  if (!header || header->state != core::HeaderState::kComplete) {
    error = "not a compact cache";
    return std::nullopt;
  }
  CacheIndex index;
  index.index_offset = static_cast<uint64_t>(header->index_offset);
  // The count is checked against the file's size before anything is
  // allocated for it.
  const core::IndexCheck count = core::CheckIndexCount(read_at, header->index_offset, file_size);
  if (!count) {
    error = "the compact cache has no complete index";
    return std::nullopt;
  }
  std::vector<core::CacheEntry> entries;
  // An entry with a negative field is passed over below, not refused.
  if (!core::ReadIndexEntries(read_at, header->index_offset, count.count, entries,
                              core::NegativeFields::kKeep)) {
    error = "cannot read the index";
    return std::nullopt;
  }
  // An entry that reaches past the file has no tile to give.
  std::erase_if(entries,
                [&](const core::CacheEntry& entry) { return !core::TileInside(entry, file_size); });
  // As in the library's open cache, the last entry of a key in file order
  // stands first in the index and wins the look-up.
  const std::vector<size_t> visible = core::VisibleEntries(entries);
  index.entries.reserve(visible.size());
  for (const size_t at : visible) {
    index.entries.emplace_back(entries[at].Key,
                               CacheIndex::Place{static_cast<uint64_t>(entries[at].Offset),
                                                 static_cast<uint32_t>(entries[at].Size)});
  }
  return index;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

class StoreSource final : public TileSource {
 public:
  StoreSource(std::string root, core::StoreLayout layout)
      : root_(std::move(root)),
        layout_(layout),
        folder_(platform::OpenFolder(root_)),
        open_(OpenTileBudget()) {}

  std::optional<TileBody> Get(const TileRequest& request) const override {
    const core::TileIndex tile{static_cast<int32_t>(request.tile.column),
                               static_cast<int32_t>(request.tile.row), request.tile.zoom};
    // The kind's own format first, then WebP where the layout holds it.
    std::shared_ptr<const OpenTile> open =
        Kept(core::TilePath(layout_, ".", tile, core::ExtensionOfKind(request.kind)));
    if (!open && core::LayoutHolds(layout_, core::TileFormat::kWebp))
      open = Kept(core::TilePath(layout_, ".", tile, core::kWebpExtension));
    if (!open || !IsOfKind(open->content_type, request.kind)) return std::nullopt;
    TileBody body;
    body.size = static_cast<uint64_t>(open->status.size);
    body.content_type = open->content_type;
    body.etag =
        Etag('f', open->status.inode, body.size, static_cast<uint64_t>(open->status.modified_ns));
    body.last_modified = open->status.modified_ns / 1000000000;
    body.mapped = open->view.data();
    // Kept, its status is the name's just now; opened, the open's.
    body.file_size = open->status.size;
    // The descriptor shares the entry's life, so its mapping outlives the send.
    body.file = std::shared_ptr<const platform::File>(open, &open->file);
    return body;
  }

  // The tiles Get answers: files of the kind's extension whose bytes are of the kind.
  std::optional<Extent> Coverage(TileKind kind) const override {
    const core::TileFormat format = core::FormatOfKind(kind);
    core::TileSetExtent tiles;
    core::WalkStore(layout_, root_, core::ListingOf(&platform::ListDirectory), 1,
                    core::kMaxTileZoom, [&](const core::WalkedFile& file) {
                      const core::StoreFileVerdict& v = file.verdict;
                      if (v.fate != core::StoreFileFate::kTile ||
                          (v.format != format && v.format != core::TileFormat::kWebp))
                        return true;
                      const platform::File tile = platform::OpenPlainRead(file.path);
                      if (tile.IsOpen() &&
                          IsOfKind(ContentTypeAt(tile, 0, static_cast<uint64_t>(file.size)), kind))
                        tiles.Add({v.tile.zoom - 1, v.tile.column, v.tile.row});
                      return true;
                    });
    return ExtentOf(tiles);
  }

 private:
  // The tile of a name: kept open while the name still names its file, else
  // opened afresh.
  std::shared_ptr<const OpenTile> Kept(const std::string& path) const {
    const std::optional<platform::FileStatus> now = platform::StatusOfName(folder_, path);
    std::shared_ptr<const OpenTile> open = now ? open_.Find(path, *now) : nullptr;
    return open ? open : Open(path, now);
  }

  // Opens the tile afresh, beneath the root so that nothing outside the store
  // is served. `now` is the status of what the name held just before.
  std::shared_ptr<const OpenTile> Open(const std::string& path,
                                       const std::optional<platform::FileStatus>& now) const {
    auto tile = std::make_shared<OpenTile>();
    tile->file = platform::OpenPlainReadBeneath(folder_, path, tile->status);
    if (!tile->file.IsOpen()) {
      open_.Forget(path);
      return nullptr;
    }
    const auto size = static_cast<uint64_t>(tile->status.size);
    if (size <= kMappedTileBytes && tile->view.Map(tile->file, 0, static_cast<size_t>(size))) {
      tile->content_type = ContentTypeOf(
          tile->view.data(), std::min<size_t>(tile->view.size(), core::kFormatSignatureBytes));
    } else {
      tile->content_type = ContentTypeAt(tile->file, 0, size);
    }
    // Kept only when the name itself is this file: a link's own status would
    // not change when its target does, nor a file replaced between the two looks.
    if (now && SameFile(*now, tile->status)) {
      open_.Keep(path, tile);
    } else {
      open_.Forget(path);
    }
    return tile;
  }

  std::string root_;
  core::StoreLayout layout_;
  platform::File folder_;
  mutable OpenTiles open_;
};

class CacheSource final : public TileSource {
 public:
  CacheSource(std::string path, CacheOptions options, std::function<void()> reloaded)
      : path_(std::move(path)), options_(options), reloaded_(std::move(reloaded)) {
    std::string error;
    auto index = Load(error);
    if (!index) throw std::runtime_error(path_ + ": " + error);
    index_.Store(std::shared_ptr<const Index>(std::move(index)));
    next_check_.store(SteadyMs() + options_.recheck_ms);
  }

  std::optional<TileBody> Get(const TileRequest& request) const override {
    return Answer(request).tile;
  }

  // A tile whose bytes no longer lie in the file (it was cut, or replaced)
  // sends the index to be read again at once: the tile is then served from
  // the new index, or is 404 when it has gone, or 503 while the file is no
  // complete cache (an extension under way, a half-written file).
  SourceReply Answer(const TileRequest& request) const override {
    SourceReply reply;
    const int64_t key = core::TileKey(request.tile.name);
    if (key == core::kNoKey) return reply;
    MaybeReload(false);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::shared_ptr<const Index> index =
          LoadWatched(index_, attempt == 0, [this] { MaybeReload(true, true); });
      if (!index->readable) return Unavailable(path_, index->error);
      // The file as it is now: cut, grown or written since its index was
      // read? Looked at on every request: a request read before its loop
      // takes the kernel's notice of a change would otherwise be answered
      // from the index before it.
      const std::optional<platform::FileStatus> now = platform::StatusOf(*index->file);
      const bool same =
          now && now->size == index->file_size && now->modified_ns == index->modified_ns;
      if (!same && attempt == 0) {
        MaybeReload(true);
        continue;
      }
      auto it = index->entries.find(key);
      if (it == index->entries.end()) return reply;
      const Location& at = it->second;
      // Kept through a change (an extension writes only behind the old
      // index), a tile is sent only while its bytes lie in the file.
      if (!now || static_cast<uint64_t>(now->size) < at.offset + at.size) break;
      TileBody body = BodyOf(index, at);
      body.file_size = now->size;
      // One entry per name: a request of the other kind has no tile.
      if (IsOfKind(body.content_type, request.kind)) reply.tile = std::move(body);
      return reply;
    }
    return Unavailable(path_, "the file changed while it was read");
  }

  // The entries of the kind, by their bytes: each entry's first bytes are
  // read once.
  std::optional<Extent> Coverage(TileKind kind) const override {
    MaybeReload(false);
    const std::shared_ptr<const Index> index = index_.Load();
    core::TileSetExtent tiles;
    for (const auto& [key, location] : index->entries) {
      if (!IsOfKind(TypeOf(*index, location), kind)) continue;
      if (const auto name = core::TileNameOfKey(key))
        if (auto tile = TileFromName(*name)) tiles.Add({tile->zoom - 1, tile->column, tile->row});
    }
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
    // The file up to file_size, where it maps: small tiles are sent from here.
    platform::FileView view;
    uint64_t inode = 0, device = 0, index_offset = 0;
    int64_t file_size = 0, modified_ns = 0;
    bool readable = true;  // false: the file at the path is no complete cache now
    std::string error;     // why, when not readable
    WatchedState watched;  // of the file and its name
    int64_t modified = 0;
    std::unordered_map<int64_t, Location> entries;
    // Each entry's content type once its first look-up read it (nullptr
    // before): tiles in a cache never change.
    std::unique_ptr<std::atomic<const char*>[]> types;
  };

  // An entry's content type, from its first bytes on the first look.
  static const char* TypeOf(const Index& index, const Location& location) {
    std::atomic<const char*>& type = index.types[location.slot];
    const char* known = type.load(std::memory_order_relaxed);
    if (known != nullptr) return known;
    known = ContentTypeAt(*index.file, location.offset, location.size);
    type.store(known, std::memory_order_relaxed);
    return known;
  }

  // Opens the file anew and reads its index; nothing, with a reason, when
  // it is not a complete compact cache.
  std::unique_ptr<Index> Load(std::string& error, bool* extending = nullptr) const {
    platform::File file = platform::OpenPlainRead(path_);
    const std::optional<platform::FileStatus> status = platform::StatusOf(file);
    if (!status) {
      error = platform::FileExists(path_) ? "not a regular file" : "no such file";
      return nullptr;
    }
    auto index = std::make_unique<Index>();
    index->watched.Watch(file.fd(), path_);
    index->inode = status->inode;
    index->device = status->device;
    index->modified = status->modified_ns / 1000000000;
    const int64_t file_size = status->size;
    index->file_size = file_size;
    index->modified_ns = status->modified_ns;
    const core::ReadAt read_at = [&file](void* out, size_t size, int64_t offset) {
      return file.ReadAt(out, size, offset);
    };
    std::optional<CacheIndex> read = ReadCacheIndex(read_at, file_size, path_, error, extending);
    if (!read) return nullptr;
    index->index_offset = read->index_offset;
    index->entries.reserve(read->entries.size());
    for (const auto& [key, place] : read->entries)
      index->entries[key] = Location{place.offset, place.size, 0};
    index->types = std::make_unique<std::atomic<const char*>[]>(index->entries.size() + 1);
    uint32_t slot = 0;
    for (auto& [key, location] : index->entries) location.slot = slot++;
    index->view.Map(file, 0, static_cast<size_t>(file_size));
    index->file = std::make_shared<const platform::File>(std::move(file));
    return index;
  }

  static TileBody BodyOf(const std::shared_ptr<const Index>& held, const Location& at) {
    const Index& index = *held;
    TileBody body;
    // The descriptor shares the index's life, so its mapping outlives the send.
    body.file = std::shared_ptr<const platform::File>(held, index.file.get());
    if (index.view.IsMapped()) body.mapped = index.view.data() + at.offset;
    body.offset = at.offset;
    body.size = at.size;
    body.content_type = TypeOf(index, at);
    // Tiles are only ever appended to a cache, so an entry's place names its
    // bytes; another file (a rebuilt cache) has another inode.
    body.etag = Etag('c', index.inode, body.offset, body.size);
    body.last_modified = index.modified;
    return body;
  }

  // At most once per recheck period, or now when `force`: when the file at
  // the path is another one, or another size, or its header names another
  // index (a pack extended it), reads the new index.
  void MaybeReload(bool force, bool for_notice = false) const {
    int64_t due = next_check_.load(std::memory_order_relaxed);
    const int64_t now = SteadyMs();
    if (!force && (now < due || !next_check_.compare_exchange_strong(due, now + options_.recheck_ms,
                                                                     std::memory_order_relaxed)))
      return;
    std::lock_guard<std::mutex> lock(reload_);
    const std::shared_ptr<const Index> current = index_.Load();
    // Another thread looked since the notice that sent this one.
    if (for_notice && current->watched.Check() == WatchedState::Verdict::kQuiet) return;
    const std::uint64_t changes = current->watched.Changes();
    const std::optional<platform::FileStatus> status = platform::StatusOf(path_);
    const std::optional<platform::FileStatus> held = platform::StatusOf(*current->file);
    bool changed = !status || !held || !current->readable || status->inode != current->inode ||
                   status->device != current->device || held->size != current->file_size ||
                   held->modified_ns != current->modified_ns;
    if (!changed) {
      std::byte header[core::kCacheHeaderBytes];
      if (!current->file->ReadAt(header, sizeof header, 0)) return;
      const std::optional<int64_t> at = core::DecodeCacheHeader(header);
      changed = !at || static_cast<uint64_t>(*at) != current->index_offset;
    }
    if (!changed) return current->watched.Looked(changes);
    std::string error;
    bool extending = false;
    if (auto fresh = Load(error, &extending)) {
      index_.Store(std::shared_ptr<const Index>(std::move(fresh)));
      if (reloaded_) reloaded_();
      return;
    }
    // The old index stays in service where its bytes stay as they were: in
    // the file it was read from, when another took the path or none did,
    // and in a cache being extended, which writes only behind the old index.
    // Anything else (the file cut or rewritten in place) is 503 until a
    // check finds a complete cache again.
    const bool intact =
        held && held->size == current->file_size && held->modified_ns == current->modified_ns;
    const bool replaced =
        current->readable &&
        (status ? status->inode != current->inode || status->device != current->device : intact);
    if (replaced || (extending && current->readable)) return current->watched.Looked(changes);
    auto broken = std::make_shared<Index>();
    broken->file = current->file;
    broken->readable = false;
    broken->error = error;
    broken->watched.ShareWatch(current->watched);
    broken->watched.Looked(changes);
    broken->types = std::make_unique<std::atomic<const char*>[]>(1);
    index_.Store(std::shared_ptr<const Index>(std::move(broken)));
  }

  std::string path_;
  CacheOptions options_;
  std::function<void()> reloaded_;
  mutable HeldState<Index> index_;
  mutable std::atomic<int64_t> next_check_{0};
  mutable std::mutex reload_;
};

}  // namespace

const char* ContentTypeOf(const void* data, size_t size) {
  switch (core::FormatOfTile(std::span(static_cast<const std::byte*>(data), size))) {
    case core::TileFormat::kJpeg:
      return "image/jpeg";
    case core::TileFormat::kPng:
      return "image/png";
    case core::TileFormat::kWebp:
      return "image/webp";
    default:
      return "application/octet-stream";
  }
}

bool IsOfKind(const char* content_type, TileKind kind) {
  if (std::strcmp(content_type, "image/webp") == 0) return true;
  return std::strcmp(content_type, kind == TileKind::kSatellite ? "image/jpeg" : "image/png") == 0;
}

std::unique_ptr<TileSource> MakeStoreSource(std::string root, core::StoreLayout layout) {
  return std::make_unique<StoreSource>(std::move(root), layout);
}

std::unique_ptr<TileSource> MakeCacheSource(const std::string& path, CacheOptions options,
                                            std::function<void()> reloaded) {
  return std::make_unique<CacheSource>(path, options, std::move(reloaded));
}

std::string ContentEtag(char prefix, std::string_view bytes) {
  const std::uint64_t hash = core::Fnv1a(core::kFnvOffset, std::as_bytes(std::span(bytes)));
  char text[24];
  std::snprintf(text, sizeof text, "\"%c%016llx\"", prefix, static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace quilt::serve
