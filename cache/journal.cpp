#include "cache/journal.h"

#include <array>
#include <cerrno>
#include <new>

#include "cache/cache_dir.h"
#include "core/cache_index.h"

namespace quilt::cache {
namespace {

core::ReadAt ReaderOf(const platform::File& file) {
  return [&file](void* out, std::size_t size, std::int64_t offset) {
    return file.ReadAt(out, size, offset);
  };
}

bool HeaderSaysBuilding(platform::File& cache) {
  const std::optional<core::CacheHeader> header =
      core::ReadCacheHeader(ReaderOf(cache), cache.Size().value_or(0));
  return header && header->state == core::HeaderState::kStopped;
}

}  // namespace

std::string JournalPathOf(const std::string& cache_path) {
  return core::JournalPathOf(cache_path, platform::ResolveLink);
}

bool CaptureJournal(platform::File& cache, std::int64_t index_offset, JournalRecord& record) {
  record.index_offset = index_offset;
  const std::optional<std::int64_t> size = cache.Size();
  record.file_size = size.value_or(-1);
  if (record.file_size < index_offset + core::kCountBytes) return false;
  const std::optional<std::uint64_t> fingerprint = core::Fingerprint(ReaderOf(cache), index_offset);
  if (!fingerprint) return false;
  record.fingerprint = *fingerprint;
  try {
    record.tail.resize(static_cast<std::size_t>(record.file_size - index_offset));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return cache.ReadAt(record.tail.data(), record.tail.size(), index_offset);
}

bool WriteJournal(const std::string& journal_path, const JournalRecord& record) {
  platform::File journal = platform::CreateExclusive(journal_path);
  if (!journal.IsOpen()) return false;
  const auto header = core::EncodeJournalHeader(record);
  if (journal.WriteAll(header.data(), header.size()) &&
      journal.WriteAll(record.tail.data(), record.tail.size()) && journal.Sync() &&
      platform::SyncFolderOf(journal_path)) {
    return true;
  }
  const int error = errno;
  journal.Close();
  platform::RemoveFile(journal_path);
  errno = error;
  return false;
}

bool RestoreFromJournal(platform::File& cache, const JournalRecord& record) {
  // The header says 0 before anything is cut: a rollback of an extension
  // whose new header was already written, stopped part-way, is then run
  // again by the next open. Cutting first frees the new tiles' room, so a
  // full disk can still take the old index.
  return WriteIndexOffset(cache, 0) && cache.Truncate(record.file_size) &&
         cache.Seek(record.index_offset) &&
         cache.WriteAll(record.tail.data(), record.tail.size()) && cache.Sync() &&
         WriteIndexOffset(cache, record.index_offset);
}

Recovery RecoverCache(const std::string& cache_path, platform::File& cache) {
  if (!HeaderSaysBuilding(cache)) return Recovery::kNothingToDo;
  const std::string journal_path = JournalPathOf(cache_path);
  JournalRecord record;
  {
    // Closed again before the rollback, which removes it.
    const platform::File journal = platform::OpenExclusive(journal_path, platform::Access::kRead);
    const std::optional<std::int64_t> journal_size = journal.Size();
    if (!journal.IsOpen() || !journal_size ||
        core::CheckJournal(ReaderOf(journal), *journal_size, ReaderOf(cache),
                           cache.Size().value_or(-1), record) != core::JournalFit::kMatches) {
      return Recovery::kNoJournal;
    }
  }
  if (!RestoreFromJournal(cache, record)) return Recovery::kFailed;
  platform::RemoveFile(journal_path);
  platform::SyncFolderOf(journal_path);
  return Recovery::kRolledBack;
}

}  // namespace quilt::cache
