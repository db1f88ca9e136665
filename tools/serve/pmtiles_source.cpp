#include "serve/pmtiles_source.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "cli/errors.h"
#include "core/limits.h"
#include "platform/file.h"
#include "platform/file_view.h"
#include "platform/served_file.h"
#include "pmtiles/archive.h"
#include "pmtiles/codec.h"
#include "remote/range_file.h"
#include "serve/file_watch.h"
#include "serve/held_state.h"
#include "serve/remote_source.h"

namespace quilt::serve {
namespace {

namespace pm = tool::pmtiles;

// Entries of the leaf directories kept decoded: 24 bytes each, so at most
// about 24 MiB, and every leaf of an archive of a million tiles.
constexpr std::size_t kLeafEntriesKept = std::size_t{1} << 20;
// A run longer than this within one zoom widens the extent to that zoom's
// whole map instead of being walked tile by tile.
constexpr std::uint64_t kLongRun = 4096;

// The leaf directories read so far, the oldest let go first past the bound.
// Sharded by the leaf's offset, so threads looking up different leaves
// don't queue on one lock.
class LeafCache {
 public:
  std::shared_ptr<const std::vector<pm::Entry>> Get(const pm::Archive& archive,
                                                    const pm::Entry& leaf, std::uint64_t end_id) {
    Shard& shard = shards_[(leaf.offset * 0x9E3779B97F4A7C15u) >> (64 - kShardBits)];
    {
      std::lock_guard<std::mutex> lock(shard.mutex);
      auto it = shard.leaves.find(leaf.offset);
      if (it != shard.leaves.end()) return it->second;
    }
    // Read outside the lock: two threads may read one leaf, none waits on another's.
    auto read = std::make_shared<const std::vector<pm::Entry>>(archive.ReadLeaf(leaf, end_id));
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (shard.leaves.emplace(leaf.offset, read).second) {
      shard.order.push_back(leaf.offset);
      shard.held += read->size();
      while (shard.held > kLeafEntriesKept >> kShardBits && shard.order.size() > 1) {
        auto oldest = shard.leaves.find(shard.order.front());
        shard.held -= oldest->second->size();
        shard.leaves.erase(oldest);
        shard.order.pop_front();
      }
    }
    return read;
  }

 private:
  static constexpr int kShardBits = 4;
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<const std::vector<pm::Entry>>> leaves;
    std::deque<std::uint64_t> order;
    std::size_t held = 0;
  };
  std::array<Shard, std::size_t{1} << kShardBits> shards_;
};

bool Inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// The content types of the tiles looked up so far, by their offset in the
// file: a tile's bytes never change within one state of the file. Direct
// mapped, so a slot another offset took is read anew; each slot holds the
// offset and the type's code (1 + its place in kTypes) in one word.
class TypeCache {
 public:
  const char* Get(const platform::File& file, std::uint64_t offset, std::uint64_t size) {
    std::atomic<std::uint64_t>& slot = slots_[(offset * 0x9E3779B97F4A7C15u) >> (64 - kBits)];
    const std::uint64_t held = slot.load(std::memory_order_relaxed);
    if (held >> 3 == offset && (held & 7) != 0) return kTypes[(held & 7) - 1];
    const char* type = ContentTypeAt(file, offset, size);
    for (std::uint64_t code = 0; code < std::size(kTypes); ++code) {
      if (std::strcmp(kTypes[code], type) == 0 && offset < (std::uint64_t{1} << 61)) {
        slot.store(offset << 3 | (code + 1), std::memory_order_relaxed);
        return kTypes[code];
      }
    }
    return type;
  }

 private:
  static constexpr int kBits = 14;  // 16384 slots, 128 KiB
  static constexpr const char* kTypes[] = {"image/jpeg", "image/png", "image/webp",
                                           "application/octet-stream"};
  std::unique_ptr<std::atomic<std::uint64_t>[]> slots_ =
      std::make_unique<std::atomic<std::uint64_t>[]>(std::size_t{1} << kBits);
};

// One state of the file at the path: its archive and what was read of it.
struct Opened {
  std::shared_ptr<const platform::File> file;
  // The whole file, where it maps: small tiles go out with their head from here.
  platform::FileView view;
  platform::FileStatus status;
  std::optional<pm::Archive> archive;
  std::uint64_t identity = 0;  // of the file's state, in every tile's tag
  bool readable = true;        // false: the path holds no archive that can be served
  std::string error;           // why, when not readable
  WatchedState watched;        // of the file and its name
  mutable LeafCache leaves;
  mutable TypeCache types;
  mutable std::once_flag covered;
  mutable std::array<std::optional<Extent>, 2> coverage;  // satellite, map
};

// 64-bit FNV-1a over the numbers that tell one state of a file from another.
std::uint64_t IdentityOf(const platform::FileStatus& s) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (const std::uint64_t word : {s.device, s.inode, static_cast<std::uint64_t>(s.size),
                                   static_cast<std::uint64_t>(s.modified_ns)}) {
    for (int shift = 0; shift < 64; shift += 8)
      hash = (hash ^ ((word >> shift) & 0xff)) * 0x100000001b3;
  }
  return hash;
}

std::unique_ptr<Opened> OpenArchive(const std::string& path, std::string& error) {
  platform::File file = platform::OpenPlainRead(path);
  const std::optional<platform::FileStatus> status = platform::StatusOf(file);
  if (!status) {
    error = platform::FileExists(path) ? "not a regular file" : "no such file";
    return nullptr;
  }
  auto opened = std::make_unique<Opened>();
  opened->watched.Watch(file.fd(), path);
  if (status->size > 0) opened->view.Map(file, 0, static_cast<std::size_t>(status->size));
  opened->file = std::make_shared<const platform::File>(std::move(file));
  opened->status = *status;
  opened->identity = IdentityOf(*status);
  const std::shared_ptr<const platform::File> held = opened->file;
  try {
    opened->archive.emplace(
        [held](std::uint64_t offset, std::span<std::byte> out) {
          return offset <= static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max()) &&
                 held->ReadAt(out.data(), out.size(), static_cast<int64_t>(offset));
        },
        static_cast<std::uint64_t>(status->size), path);
  } catch (const tool::Failure& e) {
    // The archive names the path itself.
    const std::string what = e.what();
    error = what.rfind(path + ": ", 0) == 0 ? what.substr(path.size() + 2) : what;
    return nullptr;
  }
  return opened;
}

// Adds the tiles of an entry's run, at most up to the deepest zoom served.
void AddRun(core::TileSetExtent& tiles, const pm::Entry& e) {
  const std::uint64_t past_served = pm::FirstIdOfZoom(core::kMaxTileZoom);
  if (e.tile_id >= past_served) return;
  std::uint64_t id = e.tile_id;
  const std::uint64_t end = std::min(past_served, id + e.run_length);
  while (id < end) {
    const pm::Zxy first = *pm::TileOfId(id);
    const std::uint64_t stop = std::min(end, pm::FirstIdOfZoom(first.z + 1));
    if (stop - id > kLongRun) {
      const std::int32_t z = static_cast<std::int32_t>(first.z);
      const std::int32_t last = static_cast<std::int32_t>((std::uint64_t{1} << first.z) - 1);
      tiles.Add({z, 0, 0});
      tiles.Add({z, last, last});
    } else {
      for (; id < stop; ++id) {
        const pm::Zxy t = *pm::TileOfId(id);
        tiles.Add({static_cast<std::int32_t>(t.z), static_cast<std::int32_t>(t.x),
                   static_cast<std::int32_t>(t.y)});
      }
    }
    id = stop;
  }
}

// What an archive holds of each kind, by `type_of` each entry, into `coverage`.
void Cover(const pm::Archive& archive, const std::function<const char*(const pm::Entry&)>& type_of,
           std::array<std::optional<Extent>, 2>& coverage) {
  core::TileSetExtent tiles[2];
  const pm::Header& h = archive.header();
  archive.ForEachEntry([&](const pm::Entry& e) {
    if (!Inside(e.offset, e.length, h.data_length)) return true;
    const char* type = type_of(e);
    for (const TileKind kind : {TileKind::kSatellite, TileKind::kMap})
      if (IsOfKind(type, kind)) AddRun(tiles[kind == TileKind::kMap], e);
    return true;
  });
  for (int k = 0; k < 2; ++k) coverage[k] = ExtentOf(tiles[k]);
}

// The archive's tile id of a request; nothing off its zooms.
std::optional<std::uint64_t> IdOf(const TileRequest& request) {
  return pm::TileId({static_cast<std::uint32_t>(request.tile.zoom - 1),
                     static_cast<std::uint64_t>(request.tile.column),
                     static_cast<std::uint64_t>(request.tile.row)});
}

// The tile entry of an id whose bytes lie in the data section and within
// the tile limit; nothing otherwise. Throws Failure when a directory can't be read.
std::optional<pm::Entry> TileEntry(const pm::Archive& archive, LeafCache& leaves,
                                   std::uint64_t id) {
  const std::optional<pm::Entry> entry = archive.FindId(
      id, [&](const pm::Entry& leaf, std::uint64_t end) { return leaves.Get(archive, leaf, end); });
  if (!entry || !Inside(entry->offset, entry->length, archive.header().data_length) ||
      entry->length > static_cast<std::uint64_t>(core::kMaxTileFileBytes))
    return std::nullopt;
  return entry;
}

class PmtilesSource final : public TileSource {
 public:
  PmtilesSource(std::string path, CacheOptions options, std::function<void()> reloaded)
      : path_(std::move(path)), options_(options), reloaded_(std::move(reloaded)) {
    std::string error;
    std::unique_ptr<Opened> opened = OpenArchive(path_, error);
    if (!opened) throw std::runtime_error(path_ + ": " + error);
    opened_.Store(std::shared_ptr<const Opened>(std::move(opened)));
    next_check_.store(SteadyMs() + options_.recheck_ms);
  }

  std::optional<TileBody> Get(const TileRequest& request) const override {
    return Answer(request).tile;
  }

  SourceReply Answer(const TileRequest& request) const override {
    SourceReply reply;
    const std::optional<std::uint64_t> id = IdOf(request);
    if (!id) return reply;
    MaybeReload(false);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::shared_ptr<const Opened> opened =
          LoadWatched(opened_, attempt == 0, [this] { MaybeReload(true, true); });
      if (!opened->readable) return Unavailable(path_, opened->error);
      // The open file as it is now: its bytes are sent only while they are
      // those its directories were read from. Looked at on every request: a
      // request read before its loop takes the kernel's notice of a change
      // would otherwise be answered from the state before it.
      const std::optional<platform::FileStatus> now = platform::StatusOf(*opened->file);
      if (!now || now->size != opened->status.size ||
          now->modified_ns != opened->status.modified_ns) {
        if (attempt == 0) MaybeReload(true);
        continue;
      }
      std::optional<pm::Entry> entry;
      try {
        entry = TileEntry(*opened->archive, opened->leaves, *id);
      } catch (const tool::Failure&) {
        return Unavailable(path_, "a leaf directory can't be read");
      }
      if (!entry) return reply;
      const pm::Header& h = opened->archive->header();
      TileBody body;
      // The descriptor shares the state's life, so its mapping outlives the send.
      body.file = std::shared_ptr<const platform::File>(opened, opened->file.get());
      body.offset = h.data_offset + entry->offset;
      body.size = entry->length;
      if (opened->view.IsMapped()) body.mapped = opened->view.data() + body.offset;
      body.file_size = now->size;
      body.content_type = opened->types.Get(*opened->file, body.offset, body.size);
      if (!IsOfKind(body.content_type, request.kind)) return reply;
      // Tiles that share bytes share a tag: the tag names the bytes.
      body.etag = Etag('p', opened->identity, entry->offset, entry->length);
      body.last_modified = opened->status.modified_ns / 1000000000;
      reply.tile = std::move(body);
      return reply;
    }
    return Unavailable(path_, "the file changed while it was read");
  }

  std::optional<Extent> Coverage(TileKind kind) const override {
    MaybeReload(false);
    const std::shared_ptr<const Opened> opened = opened_.Load();
    if (!opened->readable) return std::nullopt;
    // By every entry's bytes, walked once.
    std::call_once(opened->covered, [&opened] {
      const pm::Header& h = opened->archive->header();
      Cover(
          *opened->archive,
          [&](const pm::Entry& e) {
            return ContentTypeAt(*opened->file, h.data_offset + e.offset, e.length);
          },
          opened->coverage);
    });
    return opened->coverage[kind == TileKind::kMap];
  }

 private:
  // At most once per recheck period, or now when `force`: when the path
  // names another file, or the open one changed, reads the archive anew.
  void MaybeReload(bool force, bool for_notice = false) const {
    int64_t due = next_check_.load(std::memory_order_relaxed);
    const int64_t now = SteadyMs();
    if (!force && (now < due || !next_check_.compare_exchange_strong(due, now + options_.recheck_ms,
                                                                     std::memory_order_relaxed)))
      return;
    std::lock_guard<std::mutex> lock(reload_);
    const std::shared_ptr<const Opened> current = opened_.Load();
    // Another thread looked since the notice that sent this one.
    if (for_notice && current->watched.Check() == WatchedState::Verdict::kQuiet) return;
    const std::uint64_t changes = current->watched.Changes();
    const std::optional<platform::FileStatus> named = platform::StatusOf(path_);
    const std::optional<platform::FileStatus> held = platform::StatusOf(*current->file);
    const platform::FileStatus& was = current->status;
    const bool intact = held && held->size == was.size && held->modified_ns == was.modified_ns;
    const bool same_path = named && named->inode == was.inode && named->device == was.device;
    if (current->readable && intact && same_path) return current->watched.Looked(changes);
    std::string error;
    if (auto fresh = OpenArchive(path_, error)) {
      opened_.Store(std::shared_ptr<const Opened>(std::move(fresh)));
      if (reloaded_) reloaded_();
      return;
    }
    // The old archive stays in service while its file is as it was read
    // (another file took the path, or none did); a file changed in place is
    // 503 until a check finds a readable archive again.
    if (current->readable && intact) return current->watched.Looked(changes);
    auto broken = std::make_shared<Opened>();
    broken->file = current->file;
    broken->status = current->status;
    broken->readable = false;
    broken->error = error;
    broken->watched.ShareWatch(current->watched);
    broken->watched.Looked(changes);
    opened_.Store(std::shared_ptr<const Opened>(std::move(broken)));
  }

  std::string path_;
  CacheOptions options_;
  std::function<void()> reloaded_;
  mutable HeldState<Opened> opened_;
  mutable std::atomic<int64_t> next_check_{0};
  mutable std::mutex reload_;
};

// One version of the archive at a URL: tiles go out from memory, and the
// tile type of the header tells each kind's extent (the tiles' own bytes
// would mean reading the whole archive).
class RemotePmtiles final : public RemoteVersion {
 public:
  explicit RemotePmtiles(std::shared_ptr<const tool::remote::RangeFile> file)
      : RemoteVersion(std::move(file)) {
    archive_.emplace(
        [this](std::uint64_t offset, std::span<std::byte> out) { return ReadAt(offset, out); },
        this->file().size(), this->file().url());
  }

  SourceReply Lookup(const TileRequest& request) const override {
    SourceReply reply;
    const std::optional<std::uint64_t> id = IdOf(request);
    if (!id) return reply;
    const std::optional<pm::Entry> entry = TileEntry(*archive_, leaves_, *id);
    if (!entry) return reply;
    const std::vector<std::byte> bytes = archive_->ReadTile(*entry);
    TileBody body;
    body.content_type = ContentTypeOf(bytes.data(), bytes.size());
    if (!IsOfKind(body.content_type, request.kind)) return reply;
    body.bytes.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    body.etag = Etag('p', identity(), entry->offset, entry->length);
    reply.tile = std::move(body);
    return reply;
  }

  std::optional<Extent> Coverage(TileKind kind) const override {
    std::call_once(covered_, [this] {
      const pm::TileType type = archive_->header().tile_type;
      const char* content_type = type == pm::TileType::kJpeg  ? "image/jpeg"
                                 : type == pm::TileType::kPng ? "image/png"
                                                              : "application/octet-stream";
      Cover(
          *archive_, [content_type](const pm::Entry&) { return content_type; }, coverage_);
    });
    return coverage_[kind == TileKind::kMap];
  }

 private:
  std::optional<pm::Archive> archive_;
  mutable LeafCache leaves_;
  mutable std::once_flag covered_;
  mutable std::array<std::optional<Extent>, 2> coverage_;
};

}  // namespace

bool IsPmtilesFile(const std::string& path) {
  std::array<std::byte, 8> head{};
  if (tool::remote::IsUrl(path)) {
    try {
      return pm::StartsPmtiles(tool::remote::RangeFile::Head(path, head.size()));
    } catch (const tool::Failure& e) {
      throw std::runtime_error(e.what());
    }
  }
  const platform::File file = platform::OpenPlainRead(path);
  return file.IsOpen() && file.ReadAt(head.data(), head.size(), 0) && pm::StartsPmtiles(head);
}

std::unique_ptr<TileSource> MakePmtilesSource(const std::string& path, CacheOptions options,
                                              std::function<void()> reloaded) {
  return std::make_unique<PmtilesSource>(path, options, std::move(reloaded));
}

}  // namespace quilt::serve

namespace quilt::serve {

std::unique_ptr<TileSource> MakeRemotePmtilesSource(const std::string& url,
                                                    tool::remote::RangeOptions options,
                                                    CacheOptions checks,
                                                    std::function<void()> reloaded) {
  return MakeRemoteSource(
      url,
      [url, options]() -> std::shared_ptr<const RemoteVersion> {
        return std::make_shared<RemotePmtiles>(
            std::make_shared<tool::remote::RangeFile>(url, options));
      },
      checks, std::move(reloaded));
}

}  // namespace quilt::serve
