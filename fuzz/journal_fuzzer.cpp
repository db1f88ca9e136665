// Reads arbitrary bytes as a journal and the stopped cache beside it. The
// input is a 2-byte little-endian journal length, the journal, then the
// cache. Core's match rule (core/journal_format.h) never reads outside
// either, and a journal it matches names the cache's mark and restores an
// index that fits. Then the library opens the pair from files: a matching
// journal rolls the cache back to exactly the old header, the tile bytes
// before the old index and the saved bytes, and goes; any other leaves the
// cache and the journal byte for byte as they were.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cache_format.h"
#include "core/cache_index.h"
#include "core/journal_format.h"
#include "quilt/quilt.h"
#include "support/scratch.h"

namespace {

quilt::core::ReadAt ReaderOf(const std::string& bytes) {
  return [&bytes](void* out, std::size_t n, std::int64_t at) {
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (at < 0 || at > size || static_cast<std::int64_t>(n) > size - at) return false;
    if (n > 0) std::memcpy(out, bytes.data() + at, n);
    return true;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t length = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
  const std::string journal(reinterpret_cast<const char*>(data) + 2, length);
  const std::string cache(reinterpret_cast<const char*>(data) + 2 + length, size - 2 - length);

  namespace core = quilt::core;
  core::JournalRecord record;
  const core::JournalFit fit =
      core::CheckJournal(ReaderOf(journal), static_cast<std::int64_t>(journal.size()),
                         ReaderOf(cache), static_cast<std::int64_t>(cache.size()), record);
  if (core::DescribeJournalFit(fit).empty() != (fit == core::JournalFit::kMatches)) std::abort();
  std::string restored;
  if (fit == core::JournalFit::kMatches) {
    const core::CacheHeader header =
        core::InspectCacheHeader(reinterpret_cast<const std::byte*>(cache.data()), cache.size());
    if (header.state != core::HeaderState::kExtending || header.mark != core::JournalMark(record))
      std::abort();
    if (record.index_offset < core::kCacheHeaderBytes ||
        record.file_size > static_cast<std::int64_t>(cache.size()) ||
        static_cast<std::int64_t>(record.tail.size()) != record.file_size - record.index_offset)
      std::abort();
    // What the rollback leaves: the old header, the tiles before the old
    // index as they are, the saved bytes.
    restored.resize(core::kCacheHeaderBytes);
    core::EncodeCacheHeader(reinterpret_cast<std::byte*>(restored.data()), record.index_offset);
    restored.append(cache, core::kCacheHeaderBytes,
                    static_cast<std::size_t>(record.index_offset) - core::kCacheHeaderBytes);
    restored.append(reinterpret_cast<const char*>(record.tail.data()), record.tail.size());
  }

  const quilt::testing::ScratchDir work("quilt-fuzz", quilt::testing::ScratchDir::Where::kMemory);
  const std::string path = work / "input.qcf";
  const std::string journal_path = path + "-journal";
  if (!quilt::testing::WriteFile(path, cache) ||
      !quilt::testing::WriteFile(journal_path, journal)) {
    std::abort();
  }
  quilt_cache* handle = _ConnectToCashe(path.c_str());
  _DisconnectCashe(handle);
  std::string cache_after, journal_after;
  const bool journal_left = quilt::testing::ReadFile(journal_path, journal_after);
  if (!quilt::testing::ReadFile(path, cache_after)) std::abort();
  if (fit == core::JournalFit::kMatches) {
    if (handle == nullptr || journal_left || cache_after != restored) std::abort();
  } else {
    if (!journal_left || journal_after != journal || cache_after != cache) std::abort();
  }
  return 0;
}
