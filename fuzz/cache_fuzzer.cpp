// Opens a cache file made of arbitrary bytes and reads every entry through
// the stream as the mosaic does. A file that opens has its index in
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quilt::testing::ScratchDir work("quilt-fuzz", quilt::testing::ScratchDir::Where::kMemory);
  const std::string path = work / "input.qcf";
  // A tile store that doesn't exist: the builder adds nothing.
  const std::string store = work / "no-store";
  if (!quilt::testing::WriteFile(path, {reinterpret_cast<const char*>(data), size})) std::abort();

  std::int32_t count = -1;
  if (quilt_cache* handle = _ConnectToCashe(path.c_str())) {
    auto* cache = reinterpret_cast<quilt::cache::TCasheDir*>(handle);
    count = cache->Count();
    CheckIndex(*cache, data, size);
    if (_ConnectToCashe(path.c_str()) != nullptr) std::abort();  // held without sharing
    _DisconnectCashe(handle);
  }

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
