#include "serve/tile_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "serve/synthetic_tile.h"

namespace quilt::serve {
namespace {

// Reads exactly size bytes at offset; false on a short read or an error.
bool ReadAt(int fd, void* data, size_t size, uint64_t offset) {
  auto* out = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

uint64_t LittleEndian(const unsigned char* bytes, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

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
const char* ContentTypeAt(int fd, uint64_t offset, uint64_t size) {
  unsigned char head[4] = {};
  const size_t n = size < sizeof head ? static_cast<size_t>(size) : sizeof head;
  if (!ReadAt(fd, head, n, offset)) return "application/octet-stream";
  return ContentTypeOf(head, n);
}

// Widens ext to hold tile (column, row) of a zoom level.
void Include(Extent& ext, bool& any, int zoom, int64_t column, int64_t row) {
  const double side = static_cast<double>(int64_t{1} << (zoom - 1));
  const double w = column / side, n = row / side, e = (column + 1) / side, s = (row + 1) / side;
  if (!any) {
    ext = Extent{zoom, zoom, w, n, e, s};
    any = true;
    return;
  }
  ext.min_zoom = std::min(ext.min_zoom, zoom);
  ext.max_zoom = std::max(ext.max_zoom, zoom);
  ext.west = std::min(ext.west, w);
  ext.north = std::min(ext.north, n);
  ext.east = std::max(ext.east, e);
  ext.south = std::max(ext.south, s);
}

class StoreSource final : public TileSource {
 public:
  explicit StoreSource(std::string root)
      : root_(std::move(root)),
        root_fd_(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

  std::optional<TileBody> Get(const TileRequest& request) const override {
    if (root_fd_.fd() < 0) return std::nullopt;
    const std::string relative = std::to_string(request.tile.zoom) + "/" + request.tile.name +
                                 (request.kind == TileKind::kSatellite ? ".jpg" : ".png");
    // Resolved beneath the root: no symbolic link, "..", or absolute link
    // takes the open outside the store. Non-blocking, so a FIFO opens at once
    // and is refused by its type below.
    open_how how = {};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const int fd =
        static_cast<int>(::syscall(SYS_openat2, root_fd_.fd(), relative.c_str(), &how, sizeof how));
    if (fd < 0) return std::nullopt;
    auto file = std::make_shared<const platform::File>(fd);
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    TileBody body;
    body.size = static_cast<uint64_t>(info.st_size);
    body.content_type = ContentTypeAt(fd, 0, body.size);
    body.etag = Etag('f', static_cast<uint64_t>(info.st_ino), body.size,
                     static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000ull +
                         static_cast<uint64_t>(info.st_mtim.tv_nsec));
    body.last_modified = info.st_mtim.tv_sec;
    body.file = std::move(file);
    return body;
  }

  std::optional<Extent> Coverage(TileKind kind) const override {
    const std::string extension = kind == TileKind::kSatellite ? ".jpg" : ".png";
    Extent extent;
    bool any = false;
    for (int zoom = 1; zoom <= kMaxZoom; ++zoom) {
      DIR* dir = ::opendir((root_ + "/" + std::to_string(zoom)).c_str());
      if (dir == nullptr) continue;
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() != static_cast<size_t>(zoom) + extension.size() ||
            name.substr(zoom) != extension)
          continue;
        if (auto tile = TileFromName(name.substr(0, zoom)))
          Include(extent, any, zoom, tile->column, tile->row);
      }
      ::closedir(dir);
    }
    if (!any) return std::nullopt;
    return extent;
  }

 private:
  std::string root_;
  platform::File root_fd_;
};

// Tile keys hold names of up to 20 letters (zoom levels 1 to 20).
constexpr size_t kMaxCacheLetters = 20;

// The name behind a cache key: names begin with 't' (code 3), so the lowest
// nonzero letter pair of a key is the first letter and tells the length.
std::optional<TileId> TileOfKey(uint64_t key) {
  for (int letters = 1; letters <= static_cast<int>(kMaxCacheLetters); ++letters) {
    const int shift = 38 - 2 * (letters - 1);
    if (((key >> shift) & 3u) != 3u || (key & ((uint64_t{1} << shift) - 1)) != 0) continue;
    char name[kMaxCacheLetters];
    for (int i = 0; i < letters; ++i)
      name[i] = static_cast<char>('q' + ((key >> (shift + 2 * i)) & 3u));
    return TileFromName(std::string_view(name, static_cast<size_t>(letters)));
  }
  return std::nullopt;
}

class CacheSource final : public TileSource {
 public:
  CacheSource(std::string path, CacheOptions options) : path_(std::move(path)), options_(options) {
    std::string error;
    auto index = Load(error);
    if (!index) throw std::runtime_error(path_ + ": " + error);
    std::atomic_store(&index_, std::shared_ptr<const Index>(std::move(index)));
    next_check_.store(SteadyMs() + options_.recheck_ms);
  }

  std::optional<TileBody> Get(const TileRequest& request) const override {
    if (request.tile.name.size() > kMaxCacheLetters) return std::nullopt;
    MaybeReload();
    const std::shared_ptr<const Index> index = std::atomic_load(&index_);
    auto it = index->entries.find(CacheKey(request.tile.name));
    if (it == index->entries.end()) return std::nullopt;
    TileBody body;
    body.file = index->file;
    body.offset = it->second.offset;
    body.size = it->second.size;
    std::atomic<const char*>& type = index->types[it->second.slot];
    body.content_type = type.load(std::memory_order_relaxed);
    if (body.content_type == nullptr) {
      body.content_type = ContentTypeAt(index->file->fd(), body.offset, body.size);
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
    Extent extent;
    bool any = false;
    for (const auto& [key, location] : index->entries)
      if (auto tile = TileOfKey(key)) Include(extent, any, tile->zoom, tile->column, tile->row);
    if (!any) return std::nullopt;
    return extent;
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
    std::unordered_map<uint64_t, Location> entries;
    // Each entry's content type once its first look-up read it (nullptr
    // before): tiles in a cache never change.
    std::unique_ptr<std::atomic<const char*>[]> types;
  };

  // Opens the file anew and reads its index; nothing, with a reason, when
  // it is not a complete compact cache.
  std::unique_ptr<Index> Load(std::string& error) const {
    const int fd = OpenPlainFile(path_, false);
    if (fd < 0) {
      error = errno == EINVAL ? "not a regular file" : std::strerror(errno);
      return nullptr;
    }
    auto index = std::make_unique<Index>();
    index->file = std::make_shared<const platform::File>(fd);
    struct stat info;
    if (::fstat(fd, &info) != 0) {
      error = std::strerror(errno);
      return nullptr;
    }
    index->inode = static_cast<uint64_t>(info.st_ino);
    index->device = static_cast<uint64_t>(info.st_dev);
    index->modified = info.st_mtim.tv_sec;
    const uint64_t file_size = static_cast<uint64_t>(info.st_size);
    unsigned char header[16];
    static constexpr unsigned char kMagic[8] = {0x20, 0x71, 0x63, 0x66, 0, 0, 0, 0};
    if (!ReadAt(fd, header, sizeof header, 0) || std::memcmp(header, kMagic, 8) != 0) {
      error = "not a compact cache";
      return nullptr;
    }
    index->index_offset = LittleEndian(header + 8, 8);
    const uint64_t at = index->index_offset;
    unsigned char count_bytes[4];
    if (at < 16 || at > file_size - 4 || !ReadAt(fd, count_bytes, 4, at)) {
      error = "the compact cache has no complete index";
      return nullptr;
    }
    // The count is checked against the file's size before anything is
    // allocated for it.
    const auto count = static_cast<int32_t>(LittleEndian(count_bytes, 4));
    if (count < 0 || static_cast<uint64_t>(count) > (file_size - at - 4) / 20) {
      error = "the compact cache has no complete index";
      return nullptr;
    }
    std::string entries(static_cast<size_t>(count) * 20, '\0');
    if (!ReadAt(fd, entries.data(), entries.size(), at + 4)) {
      error = "cannot read the index";
      return nullptr;
    }
    index->entries.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      const auto* entry = reinterpret_cast<const unsigned char*>(entries.data()) + 20 * i;
      const uint64_t key = LittleEndian(entry, 8);
      const uint64_t offset = LittleEndian(entry + 8, 8);
      const auto size = static_cast<int32_t>(LittleEndian(entry + 16, 4));
      if (size < 0 || offset > file_size || static_cast<uint64_t>(size) > file_size - offset)
        continue;  // an entry that reaches past the file has no tile to give
      // As in the library's open cache, the last entry of a key in file order
      // stands first in the index and wins the look-up.
      index->entries[key] = Location{offset, static_cast<uint32_t>(size), 0};
    }
    index->types = std::make_unique<std::atomic<const char*>[]>(index->entries.size() + 1);
    uint32_t slot = 0;
    for (auto& [key, location] : index->entries) location.slot = slot++;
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
    struct stat info;
    if (::stat(path_.c_str(), &info) != 0) return;
    bool changed = static_cast<uint64_t>(info.st_ino) != current->inode ||
                   static_cast<uint64_t>(info.st_dev) != current->device;
    if (!changed) {
      unsigned char header[16];
      if (!ReadAt(current->file->fd(), header, sizeof header, 0)) return;
      changed = LittleEndian(header + 8, 8) != current->index_offset;
    }
    if (!changed) return;
    std::string error;
    if (auto fresh = Load(error))
      std::atomic_store(&index_, std::shared_ptr<const Index>(std::move(fresh)));
  }

  std::string path_;
  CacheOptions options_;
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
    return Extent{1, kMaxZoom, 0, 0, 1, 1};
  }
};

}  // namespace

const char* ContentTypeOf(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return "image/jpeg";
  if (size >= 4 && std::memcmp(bytes, "\x89PNG", 4) == 0) return "image/png";
  return "application/octet-stream";
}

int OpenPlainFile(const std::string& path, bool no_links) {
  const int fd = ::open(path.c_str(),
                        O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (no_links ? O_NOFOLLOW : 0));
  if (fd < 0) return -1;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

uint64_t CacheKey(const std::string& name) {
  uint64_t key = 0;
  int shift = 38;
  for (auto it = name.rbegin(); it != name.rend() && shift >= 0; ++it, shift -= 2) {
    const auto code = static_cast<unsigned char>(*it);
    key |= static_cast<uint64_t>((code - 0x71u) & 3u) << shift;
  }
  return key;
}

std::unique_ptr<TileSource> MakeStoreSource(std::string root) {
  return std::make_unique<StoreSource>(std::move(root));
}

std::unique_ptr<TileSource> MakeCacheSource(const std::string& path, CacheOptions options) {
  return std::make_unique<CacheSource>(path, options);
}

std::unique_ptr<TileSource> MakeSyntheticSource() { return std::make_unique<SyntheticSource>(); }

}  // namespace quilt::serve
