#include "serve/tile_source.h"

#include <array>
#include <stdexcept>
#include <vector>

#include "core/cache_format.h"
#include "core/tile_store.h"
#include "platform/file.h"
#include "serve/synthetic_tile.h"

namespace quilt::serve {
namespace {

// The bytes of a whole file, up to the size it has when opened; nothing when
// it is not a plain file or can't be read.
std::optional<std::string> ReadTileFile(const std::string& path) {
  platform::File file = platform::OpenPlainRead(path);
  if (!file.IsOpen()) return std::nullopt;
  const std::optional<int64_t> size = file.Size();
  if (!size) return std::nullopt;
  std::string bytes(static_cast<size_t>(*size), '\0');
  const std::optional<size_t> got = file.Read(bytes.data(), bytes.size());
  if (!got) return std::nullopt;
  bytes.resize(*got);
  return bytes;
}

class StoreSource final : public TileSource {
 public:
  explicit StoreSource(std::string root) : root_(std::move(root)) {}

  std::optional<TileBody> Get(const TileRequest& request) const override {
    std::optional<std::string> bytes = ReadTileFile(core::TilePath(
        root_, request.tile.zoom, request.tile.name,
        request.kind == TileKind::kSatellite ? core::kSatelliteExtension : core::kMapExtension));
    if (!bytes) return std::nullopt;
    std::string type = ContentTypeOf(*bytes);
    return TileBody{std::move(*bytes), std::move(type)};
  }

 private:
  std::string root_;
};

// The cache's index as a hash map, read with the library's codec. Reads at
// offsets only, so the threads of the server share the one descriptor.
class CacheSource final : public TileSource {
 public:
  explicit CacheSource(const std::string& path) : file_(platform::OpenPlainRead(path)) {
    if (!file_.IsOpen()) {
      throw std::runtime_error(
          path + (platform::FileExists(path) ? ": not a regular file" : ": no such file"));
    }
    const int64_t file_size = file_.Size().value_or(0);
    std::array<std::byte, core::kCacheHeaderBytes> header;
    if (!file_.ReadAt(header.data(), header.size(), 0))
      throw std::runtime_error(path + ": not a compact cache");
    const std::optional<int64_t> index = core::DecodeCacheHeader(header.data());
    if (!index) throw std::runtime_error(path + ": not a compact cache");
    std::array<std::byte, core::kCountBytes> count_bytes;
    if (!file_.ReadAt(count_bytes.data(), count_bytes.size(), *index))
      throw std::runtime_error(path + ": the compact cache has no complete index");
    const int32_t count = core::DecodeCount(count_bytes.data());
    if (!core::IndexFits(count, *index, file_size))
      throw std::runtime_error(path + ": the compact cache has no complete index");
    std::vector<std::byte> entries(static_cast<size_t>(count) * core::kEntryBytes);
    if (!file_.ReadAt(entries.data(), entries.size(), *index + core::kCountBytes))
      throw std::runtime_error(path + ": cannot read the index");
    for (int32_t i = 0; i < count; ++i) {
      const core::CacheEntry entry =
          core::DecodeEntry(entries.data() + static_cast<size_t>(i) * core::kEntryBytes);
      // An entry that reaches past the file has no tile to give.
      if (!core::TileInside(entry, file_size)) continue;
      // As in the library's open cache, the last entry of a key in file order
      // stands first in the index and wins the look-up.
      index_[entry.Key] = entry;
    }
  }

  std::optional<TileBody> Get(const TileRequest& request) const override {
    const auto it = index_.find(core::TileKey(request.tile.name));
    if (it == index_.end()) return std::nullopt;
    std::string bytes(static_cast<size_t>(it->second.Size), '\0');
    if (!file_.ReadAt(bytes.data(), bytes.size(), it->second.Offset)) return std::nullopt;
    std::string type = ContentTypeOf(bytes);
    return TileBody{std::move(bytes), std::move(type)};
  }

 private:
  platform::File file_;
  std::unordered_map<int64_t, core::CacheEntry> index_;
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

std::unique_ptr<TileSource> MakeStoreSource(std::string root) {
  return std::make_unique<StoreSource>(std::move(root));
}

std::unique_ptr<TileSource> MakeCacheSource(const std::string& path) {
  return std::make_unique<CacheSource>(path);
}

std::unique_ptr<TileSource> MakeSyntheticSource() { return std::make_unique<SyntheticSource>(); }

}  // namespace quilt::serve
