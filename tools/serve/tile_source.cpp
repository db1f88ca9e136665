#include "serve/tile_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "serve/synthetic_tile.h"

namespace quilt::serve {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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

class StoreSource final : public TileSource {
 public:
  explicit StoreSource(std::string root) : root_(std::move(root)) {}

  std::optional<TileBody> Get(const TileRequest& request) const override {
    const char* extension = request.kind == TileKind::kSatellite ? ".jpg" : ".png";
    const std::string path =
        root_ + "/" + std::to_string(request.tile.zoom) + "/" + request.tile.name + extension;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    std::string type = ContentTypeOf(bytes);
    return TileBody{std::move(bytes), std::move(type)};
  }

 private:
  std::string root_;
};

// Tile keys hold names of up to 20 letters (zoom levels 1 to 20).
constexpr size_t kMaxCacheLetters = 20;

class CacheSource final : public TileSource {
 public:
  explicit CacheSource(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_.get() < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
    struct stat info;
    if (::fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode))
      throw std::runtime_error(path + ": not a regular file");
    const uint64_t file_size = static_cast<uint64_t>(info.st_size);
    unsigned char header[16];
    static constexpr unsigned char kMagic[8] = {0x20, 0x71, 0x63, 0x66, 0, 0, 0, 0};
    if (!ReadAt(fd_.get(), header, sizeof header, 0) || std::memcmp(header, kMagic, 8) != 0)
      throw std::runtime_error(path + ": not a compact cache");
    const uint64_t index = LittleEndian(header + 8, 8);
    unsigned char count_bytes[4];
    if (index < 16 || index > file_size - 4 || !ReadAt(fd_.get(), count_bytes, 4, index))
      throw std::runtime_error(path + ": the compact cache has no complete index");
    const auto count = static_cast<int32_t>(LittleEndian(count_bytes, 4));
    if (count < 0 || static_cast<uint64_t>(count) > (file_size - index - 4) / 20)
      throw std::runtime_error(path + ": the compact cache has no complete index");
    std::string entries(static_cast<size_t>(count) * 20, '\0');
    if (!ReadAt(fd_.get(), entries.data(), entries.size(), index + 4))
      throw std::runtime_error(path + ": cannot read the index");
    for (int32_t i = 0; i < count; ++i) {
      const auto* entry = reinterpret_cast<const unsigned char*>(entries.data()) + 20 * i;
      const uint64_t key = LittleEndian(entry, 8);
      const uint64_t offset = LittleEndian(entry + 8, 8);
      const auto size = static_cast<int32_t>(LittleEndian(entry + 16, 4));
      if (size < 0 || offset > file_size || static_cast<uint64_t>(size) > file_size - offset)
        continue;  // an entry that reaches past the file has no tile to give
      // As in the library's open cache, the last entry of a key in file order
      // stands first in the index and wins the look-up.
      index_[key] = Location{offset, static_cast<uint32_t>(size)};
    }
  }

  std::optional<TileBody> Get(const TileRequest& request) const override {
    if (request.tile.name.size() > kMaxCacheLetters) return std::nullopt;
    auto it = index_.find(CacheKey(request.tile.name));
    if (it == index_.end()) return std::nullopt;
    std::string bytes(it->second.size, '\0');
    if (!ReadAt(fd_.get(), bytes.data(), bytes.size(), it->second.offset)) return std::nullopt;
    std::string type = ContentTypeOf(bytes);
    return TileBody{std::move(bytes), std::move(type)};
  }

 private:
  struct Location {
    uint64_t offset;
    uint32_t size;
  };
  Fd fd_;
  std::unordered_map<uint64_t, Location> index_;
};

class SyntheticSource final : public TileSource {
 public:
  std::optional<TileBody> Get(const TileRequest& request) const override {
    if (request.kind == TileKind::kSatellite)
      return TileBody{SyntheticJpeg(request.tile, "kh"), "image/jpeg"};
    return TileBody{SyntheticPng(request.tile, "mt"), "image/png"};
  }
};

}  // namespace

std::string ContentTypeOf(const std::string& bytes) {
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xFF\xD8\xFF") == 0) return "image/jpeg";
  if (bytes.size() >= 4 && bytes.compare(0, 4, "\x89PNG") == 0) return "image/png";
  return "application/octet-stream";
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

std::unique_ptr<TileSource> MakeCacheSource(const std::string& path) {
  return std::make_unique<CacheSource>(path);
}

std::unique_ptr<TileSource> MakeSyntheticSource() { return std::make_unique<SyntheticSource>(); }

}  // namespace quilt::serve
