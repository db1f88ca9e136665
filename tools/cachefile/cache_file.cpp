/*
 * Opens a compact cache, from a local path or, in builds with QUILT_CACHEFILE_REMOTE, from a URL,
 * and loads its header and index into a CacheFile. Both ways end in ReadIndex, which sees the
 * bytes only through a callback and relies on file_size being set first. The entry functions then
 * take tile bytes through `remote` when it is set and through `file` otherwise. Refusals to open
 * come back as nullopt with the reason in `why`.
 */
#include "cachefile/cache_file.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "cachefile/cache_state.h"
#include "core/cache_index.h"
#include "core/text.h"
#include "platform/file.h"
#if defined(QUILT_CACHEFILE_REMOTE)
#include <cstdint>
#include <memory>
#include <span>

#include "cli/errors.h"
#include "remote/range_file.h"
#endif

namespace quilt::tool {
namespace {

// The header and the index through `read_at`; false, with `why`, when the
// file is no complete cache.
bool ReadIndex(CacheFile& cache, const core::ReadAt& read_at, std::string& why);

}  // namespace

std::optional<CacheFile> ReadCacheFile(const std::string& path, std::string& why) {
  CacheFile cache;
  cache.path = path;
  // Directories and missing paths are sorted out before the open, since a failed exclusive open
  // alone could not give them their own reasons.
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
  // Borrows the local cache.file, so it serves only the ReadIndex call below; kept in the returned
  // CacheFile it would dangle.
  const core::ReadAt read_at = [&file = cache.file](void* out, std::size_t n, std::int64_t at) {
    return file.ReadAt(out, n, at);
  };
  if (!ReadIndex(cache, read_at, why)) return std::nullopt;
  return cache;
}

std::optional<CacheFile> ReadCacheFileOrUrl(const std::string& path, std::string& why) {
#if defined(QUILT_CACHEFILE_REMOTE)
  if (remote::IsUrl(path)) {
    CacheFile cache;
    cache.path = path;
    std::shared_ptr<const remote::RangeFile> file;
    try {
      file = std::make_shared<const remote::RangeFile>(path);
    } catch (const Failure& e) {
      // The reason without the URL, which the caller names.
      const std::string what = e.what();
      // Drops the path and two more characters: with path "U", "U: gone" becomes "gone". The min
      // keeps substr from throwing on a shorter message, which leaves `why` empty.
      why = what.substr(std::min(what.size(), path.size() + 2));
      return std::nullopt;
    }
    // Offsets and sizes are signed 64-bit here; a larger size would turn negative in the cast
    // below.
    if (file->size() > static_cast<std::uint64_t>(INT64_MAX)) {
      why = "not a compact cache";
      return std::nullopt;
    }
    cache.file_size = static_cast<std::int64_t>(file->size());
    // A read that fails (the file changed on the server, the server
    // failed) ends the command with the reader's reason, naming the URL.
    cache.remote = [file](void* out, std::size_t n, std::int64_t at) {
      // A negative offset would become a huge unsigned one in the cast.
      if (at < 0) return false;
      file->Read(static_cast<std::uint64_t>(at), std::span(static_cast<std::byte*>(out), n));
      return true;
    };
    if (!ReadIndex(cache, cache.remote, why)) return std::nullopt;
    return cache;
  }
#endif
  return ReadCacheFile(path, why);
}

namespace {

// On false the cache may be partly filled, so both callers discard it.
bool ReadIndex(CacheFile& cache, const core::ReadAt& read_at, std::string& why) {
  const std::string& path = cache.path;
  const std::optional<core::CacheHeader> header = core::ReadCacheHeader(read_at, cache.file_size);
  if (!header) {
    why = "cannot be read";
    return false;
  }
  // Told apart from the other incomplete states because its message is made from the path, which
  // DescribeHeader is not given.
  if (header->state == core::HeaderState::kExtending) {
    why = StoppedExtension(path);
    return false;
  }
  if (header->state != core::HeaderState::kComplete) {
    why = core::DescribeHeader(*header, cache.file_size);
    return false;
  }
  cache.index_offset = header->index_offset;
  const core::IndexCheck check =
      core::ReadCacheIndex(read_at, cache.index_offset, cache.file_size, cache.entries);
  if (!check) {
    why = core::DescribeIndexFault(check, cache.index_offset, cache.file_size);
    return false;
  }
  return true;
}

}  // namespace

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

// kOther also stands for an entry outside the file and for a local read that failed, so it does
// not show that the tile is readable.
core::TileFormat EntryFormat(const CacheFile& cache, const core::CacheEntry& entry) {
  if (!core::TileInside(entry, cache.file_size)) return core::TileFormat::kOther;
  // WebP's signature is the longest.
  std::array<std::byte, core::kFormatSignatureBytes> head{};
  // A tile shorter than the signature is read only to its own end: 3 bytes for a 3-byte tile.
  const std::size_t n = std::min<std::size_t>(head.size(), static_cast<std::size_t>(entry.Size));
  if (!(cache.remote ? cache.remote(head.data(), n, entry.Offset)
                     : cache.file.ReadAt(head.data(), n, entry.Offset)))
    return core::TileFormat::kOther;
  return core::FormatOfTile(std::span<const std::byte>(head.data(), n));
}

// An entry outside the file leaves `out` untouched; after a failed read it is already resized, and
// its contents mean nothing.
bool ReadEntry(const CacheFile& cache, const core::CacheEntry& entry, std::vector<std::byte>& out) {
  if (!core::TileInside(entry, cache.file_size)) return false;
  out.resize(static_cast<std::size_t>(entry.Size));
  return cache.remote ? cache.remote(out.data(), out.size(), entry.Offset)
                      : cache.file.ReadAt(out.data(), out.size(), entry.Offset);
}

// Each index in `chosen` must lie within `entries`. Spans (100, 50), (100, 50) and (150, 20) give
// 70 bytes stored and 50 saved. Only identical spans count as shared: (100, 40) and (100, 50)
// overlap, yet both are stored in full.
SharedBytes SharedBytesOf(std::span<const core::CacheEntry> entries,
                          std::span<const std::size_t> chosen) {
  // A sorted copy of the spans, not a tree: 16 bytes an entry, which matters
  // at a million entries.
  std::vector<std::pair<std::int64_t, std::int32_t>> spans;
  spans.reserve(chosen.size());
  for (const std::size_t i : chosen) spans.emplace_back(entries[i].Offset, entries[i].Size);
  // Sorting puts equal spans side by side, so comparing each with the one before finds every
  // repeat.
  std::sort(spans.begin(), spans.end());
  SharedBytes shared;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    (i > 0 && spans[i] == spans[i - 1] ? shared.saved : shared.stored) += spans[i].second;
  }
  return shared;
}

}  // namespace quilt::tool
