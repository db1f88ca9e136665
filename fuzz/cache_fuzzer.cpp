// Reads arbitrary bytes through core's index read directly (the reader of
// every cache reader): it agrees with the library on whether the bytes are a
// complete cache and on the count. Then opens them as a cache file and reads
// every entry through the stream as the mosaic does. A file that opens has its index in
// descending key order, look-ups find the first entry of each key, and a
// build over it without new tiles succeeds and leaves a file that opens
// with the same count; a file that doesn't open is refused by the builder
// and left as it was.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache_dir.h"
#include "core/cache_index.h"
#include "platform/file.h"
#include "quilt/quilt.h"
#include "support/scratch.h"

namespace {

void CheckIndex(quilt::cache::TCasheDir& cache, const std::uint8_t* data, std::size_t size) {
  if (!cache.IsOpen()) std::abort();
  const auto file_size = static_cast<std::int64_t>(size);
  std::vector<std::byte> copy;
  for (std::int32_t i = 0; i < cache.Count(); ++i) {
    const std::optional<quilt::cache::TCasheEntry> entry = cache.Entry(i);
    if (!entry || entry->Offset < 0 || entry->Size < 0) std::abort();
    if (i > 0 && cache.Entry(i - 1)->Key < entry->Key) std::abort();
    const std::int32_t first = cache.IndexOfKey(entry->Key).value_or(-1);
    if (first < 0 || first > i || cache.Entry(first)->Key != entry->Key) std::abort();
    if (first > 0 && cache.Entry(first - 1)->Key == entry->Key) std::abort();

    // The mosaic's read: the whole tile when it lies inside the file, else nothing.
    const bool inside = entry->Offset <= file_size && entry->Size <= file_size - entry->Offset;
    if (cache.ReadTile(i, copy) != inside) std::abort();
    if (inside && !copy.empty() &&
        std::memcmp(copy.data(), data + entry->Offset, copy.size()) != 0) {
      std::abort();
    }
  }
  if (cache.Entry(cache.Count()) || cache.Entry(-1)) std::abort();
}

// Core's read of the header and index, over the bytes in memory: the count
// of a complete index, or -1.
std::int32_t CoreCount(const std::uint8_t* data, std::size_t size) {
  const auto file_size = static_cast<std::int64_t>(size);
  const quilt::core::ReadAt read_at = [&](void* out, std::size_t n, std::int64_t at) {
    if (at < 0 || at > file_size || static_cast<std::int64_t>(n) > file_size - at) return false;
    if (n > 0) std::memcpy(out, data + at, n);
    return true;
  };
  const std::optional<quilt::core::CacheHeader> header =
      quilt::core::ReadCacheHeader(read_at, file_size);
  if (!header) std::abort();  // memory never fails a read inside it
  if (header->state != quilt::core::HeaderState::kComplete) {
    if (!quilt::core::DescribeHeader(*header, file_size).size()) std::abort();
    return -1;
  }
  std::vector<quilt::core::CacheEntry> entries;
  const quilt::core::IndexCheck check =
      quilt::core::ReadCacheIndex(read_at, header->index_offset, file_size, entries);
  if (!check) {
    if (!entries.empty() || check.fault == quilt::core::IndexFault::kUnreadable) std::abort();
    if (quilt::core::DescribeIndexFault(check, header->index_offset, file_size).empty())
      std::abort();
    return -1;
  }
  if (entries.size() != static_cast<std::size_t>(check.count)) std::abort();
  for (const quilt::core::CacheEntry& entry : entries) {
    if (!quilt::core::EntryFieldsValid(entry)) std::abort();
  }
  // One visible entry per key, in descending key order.
  const std::vector<std::size_t> visible = quilt::core::VisibleEntries(entries);
  for (std::size_t i = 1; i < visible.size(); ++i) {
    if (entries[visible[i - 1]].Key <= entries[visible[i]].Key) std::abort();
  }
  return check.count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quilt::testing::ScratchDir work("quilt-fuzz", quilt::testing::ScratchDir::Where::kMemory);
  const std::string path = work / "input.qcf";
  // A tile store that doesn't exist: the builder adds nothing.
  const std::string store = work / "no-store";
  if (!quilt::testing::WriteFile(path, {reinterpret_cast<const char*>(data), size})) std::abort();

  const std::int32_t core_count = CoreCount(data, size);
  std::int32_t count = -1;
  if (quilt_cache* handle = _ConnectToCashe(path.c_str())) {
    auto* cache = reinterpret_cast<quilt::cache::TCasheDir*>(handle);
    count = cache->Count();
    CheckIndex(*cache, data, size);
    if (_ConnectToCashe(path.c_str()) != nullptr) std::abort();  // held without sharing
    _DisconnectCashe(handle);
  }

  // No journal lies beside the input, so the library opens exactly what core
  // reads as a complete index.
  if (count != core_count) std::abort();

  const std::int32_t built = _CreateCompactCashe(store.c_str(), path.c_str());
  if (count < 0) {
    if (built != -1) std::abort();
    std::string after;
    if (!quilt::testing::ReadFile(path, after)) std::abort();
    if (after.size() != size || (size > 0 && std::memcmp(after.data(), data, size) != 0))
      std::abort();
  } else {
    if (built != 0) std::abort();
    quilt_cache* again = _ConnectToCashe(path.c_str());
    if (again == nullptr) std::abort();
    if (reinterpret_cast<quilt::cache::TCasheDir*>(again)->Count() != count) std::abort();
    _DisconnectCashe(again);
  }
  return 0;
}
