#include "cachefile/cache_file.h"

#include <algorithm>
#include <array>

#include "core/limits.h"
#include "core/little_endian.h"
#include "core/text.h"
#include "platform/file.h"

namespace quilt::tool {
namespace {

// Entries are read this many at a time, so reading costs no more memory than
// the entries themselves.
constexpr std::size_t kEntriesPerRead = 4096;

std::string Bytes(std::int64_t n) { return core::Decimal(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace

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
  std::array<std::byte, core::kCacheHeaderBytes> header;
  if (cache.file_size < core::kCacheHeaderBytes) {
    why = "not a compact cache: " + Bytes(cache.file_size) + ", shorter than the 16-byte header";
    return std::nullopt;
  }
  if (!cache.file.ReadAt(header.data(), header.size(), 0)) {
    why = "cannot be read";
    return std::nullopt;
  }
  if (core::LoadLittleEndian(header.data(), 8) != core::kCacheMagic) {
    why = "not a compact cache: no magic (20 71 63 66 00 00 00 00) at offset 0";
    return std::nullopt;
  }
  const std::optional<std::int64_t> index_offset = core::DecodeCacheHeader(header.data());
  if (!index_offset) {
    const auto raw = static_cast<std::int64_t>(
        core::LoadLittleEndian(header.data() + core::kIndexOffsetPosition, 8));
    why = raw == 0 ? "index offset 0: a build or extension stopped part-way"
                   : "index offset " + core::Decimal(raw) + " lies inside the header";
    return std::nullopt;
  }
  cache.index_offset = *index_offset;
  std::array<std::byte, core::kCountBytes> count_field;
  if (cache.index_offset > cache.file_size - core::kCountBytes ||
      !cache.file.ReadAt(count_field.data(), count_field.size(), cache.index_offset)) {
    why = "index offset " + core::Decimal(cache.index_offset) + " lies past the end of the file (" +
          Bytes(cache.file_size) + ")";
    return std::nullopt;
  }
  const std::int32_t count = core::DecodeCount(count_field.data());
  if (!core::IndexFits(count, cache.index_offset, cache.file_size)) {
    const std::int64_t room =
        (cache.file_size - cache.index_offset - core::kCountBytes) / core::kEntryBytes;
    why = "count " + core::Decimal(count) + ": the file holds room for at most " +
          core::Decimal(room) + " entries";
    return std::nullopt;
  }
  cache.entries.reserve(static_cast<std::size_t>(count));
  std::vector<std::byte> chunk(
      std::min<std::size_t>(kEntriesPerRead, static_cast<std::size_t>(count)) * core::kEntryBytes);
  std::int64_t at = cache.index_offset + core::kCountBytes;
  for (std::size_t left = static_cast<std::size_t>(count); left > 0;) {
    const std::size_t n = std::min(kEntriesPerRead, left);
    if (!cache.file.ReadAt(chunk.data(), n * core::kEntryBytes, at)) {
      why = "cannot be read";
      return std::nullopt;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const core::CacheEntry entry = core::DecodeEntry(&chunk[i * core::kEntryBytes]);
      if (entry.Offset < 0 || entry.Size < 0) {
        why = "entry " + core::Decimal(static_cast<std::int64_t>(cache.entries.size())) +
              " holds a negative offset or size";
        return std::nullopt;
      }
      cache.entries.push_back(entry);
    }
    left -= n;
    at += static_cast<std::int64_t>(n) * core::kEntryBytes;
  }
  return cache;
}

std::vector<std::size_t> VisibleEntries(const CacheFile& cache) {
  std::vector<std::size_t> order(cache.entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Descending key, and among equal keys the last in the index first.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::int64_t ka = cache.entries[a].Key, kb = cache.entries[b].Key;
    return ka != kb ? ka > kb : a > b;
  });
  const auto last = std::unique(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return cache.entries[a].Key == cache.entries[b].Key;
  });
  order.erase(last, order.end());
  return order;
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
  std::array<std::byte, 4> head{};
  const std::size_t n = std::min<std::size_t>(head.size(), static_cast<std::size_t>(entry.Size));
  if (!cache.file.ReadAt(head.data(), n, entry.Offset)) return core::TileFormat::kOther;
  return core::FormatOfTile(std::span<const std::byte>(head.data(), n));
}

bool ReadEntry(const CacheFile& cache, const core::CacheEntry& entry, std::vector<std::byte>& out) {
  if (!core::TileInside(entry, cache.file_size)) return false;
  out.resize(static_cast<std::size_t>(entry.Size));
  return cache.file.ReadAt(out.data(), out.size(), entry.Offset);
}

}  // namespace quilt::tool
