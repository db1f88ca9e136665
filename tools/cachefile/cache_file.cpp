#include "cachefile/cache_file.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "cachefile/cache_state.h"
#include "core/cache_index.h"
#include "core/text.h"
#include "platform/file.h"

namespace quilt::tool {
std::optional<CacheFile> ReadCacheFile(const std::string& path, std::string& why) {
  CacheFile cache;
  cache.path = path;
  if (platform::DirectoryExists(path)) {
    why = "is a directory";
    return std::nullopt;
  }
  if (!platform::FileExists(path)) {
    why = "no such file";
    return std::nullopt;
  }
  cache.file = platform::OpenExclusive(path, platform::Access::kRead);
  if (!cache.file.IsOpen()) {
    // It opens when shared: someone holds it (a build, an extension, a reader).
    why = platform::OpenPlainRead(path).IsOpen()
              ? "held by another opener (a build, an extension or a connected reader)"
              : "cannot be opened for reading (not a plain file, or no permission)";
    return std::nullopt;
  }
  const std::optional<std::int64_t> size = cache.file.Size();
  if (!size) {
    why = "cannot be read";
    return std::nullopt;
  }
  cache.file_size = *size;
  const core::ReadAt read_at = [&file = cache.file](void* out, std::size_t n, std::int64_t at) {
    return file.ReadAt(out, n, at);
  };
  const std::optional<core::CacheHeader> header = core::ReadCacheHeader(read_at, cache.file_size);
  if (!header) {
    why = "cannot be read";
    return std::nullopt;
  }
  if (header->state == core::HeaderState::kExtending) {
    why = StoppedExtension(path);
    return std::nullopt;
  }
  if (header->state != core::HeaderState::kComplete) {
    why = core::DescribeHeader(*header, cache.file_size);
    return std::nullopt;
  }
  cache.index_offset = header->index_offset;
  const core::IndexCheck check =
      core::ReadCacheIndex(read_at, cache.index_offset, cache.file_size, cache.entries);
  if (!check) {
    why = core::DescribeIndexFault(check, cache.index_offset, cache.file_size);
    return std::nullopt;
  }
  return cache;
}

std::vector<std::size_t> VisibleEntries(const CacheFile& cache) {
  return core::VisibleEntries(cache.entries);
}

std::optional<std::string> EntryName(const core::CacheEntry& entry) {
  return core::TileNameOfKey(entry.Key);
}

std::string EntryLabel(const core::CacheEntry& entry) {
  if (const std::optional<std::string> name = EntryName(entry)) return *name;
  return "key " + core::Decimal(entry.Key) + " (no tile name)";
}

core::TileFormat EntryFormat(const CacheFile& cache, const core::CacheEntry& entry) {
  if (!core::TileInside(entry, cache.file_size)) return core::TileFormat::kOther;
  // WebP's signature is the longest.
  std::array<std::byte, core::kFormatSignatureBytes> head{};
  const std::size_t n = std::min<std::size_t>(head.size(), static_cast<std::size_t>(entry.Size));
  if (!cache.file.ReadAt(head.data(), n, entry.Offset)) return core::TileFormat::kOther;
  return core::FormatOfTile(std::span<const std::byte>(head.data(), n));
}

bool ReadEntry(const CacheFile& cache, const core::CacheEntry& entry, std::vector<std::byte>& out) {
  if (!core::TileInside(entry, cache.file_size)) return false;
  out.resize(static_cast<std::size_t>(entry.Size));
  return cache.file.ReadAt(out.data(), out.size(), entry.Offset);
}

SharedBytes SharedBytesOf(std::span<const core::CacheEntry> entries) {
  SharedBytes shared;
  std::set<std::pair<std::int64_t, std::int32_t>> seen;
  for (const core::CacheEntry& entry : entries) {
    if (seen.emplace(entry.Offset, entry.Size).second) {
      shared.stored += entry.Size;
    } else {
      shared.saved += entry.Size;
    }
  }
  return shared;
}

}  // namespace quilt::tool
