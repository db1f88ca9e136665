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

bool WriteMagic(platform::File& cache, std::uint32_t mark) {
  std::array<std::byte, 8> magic;
  core::EncodeCacheMagic(magic.data(), mark);
  return cache.Seek(0) && cache.WriteAll(magic.data(), magic.size()) && cache.Sync();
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

bool MarkExtending(platform::File& cache, const JournalRecord& record) {
  // One write of magic, mark and offset 0: torn in two, its first half (the
  // mark) lands first, and the header carries the mark or is as it was.
  std::array<std::byte, core::kCacheHeaderBytes> header;
  core::EncodeCacheHeader(header.data(), 0);
  core::EncodeCacheMagic(header.data(), core::JournalMark(record));
  return cache.Seek(0) && cache.WriteAll(header.data(), header.size()) && cache.Sync();
}

bool EndExtension(platform::File& cache, std::int64_t index_offset) {
  // The offset under the mark first: the mark goes only once the offset is
  // on the medium, so no moment shows a plain magic with a part of an offset.
  return WriteIndexOffset(cache, index_offset) && WriteMagic(cache, 0);
}

bool RestoreFromJournal(platform::File& cache, const JournalRecord& record) {
  // The mark goes on before anything is cut: a rollback of an extension
  // whose new header was already written, stopped part-way, is then run
  // again by the next open. Cutting first frees the new tiles' room, so a
  // full disk can still take the old index.
  // Until the mark goes, a rollback stopped anywhere runs again: the one
  // flush that counts is EndExtension's, of the old index and its offset
  // before the plain magic.
  return MarkExtending(cache, record) && cache.Truncate(record.file_size) &&
         cache.Seek(record.index_offset) &&
         cache.WriteAll(record.tail.data(), record.tail.size()) &&
         EndExtension(cache, record.index_offset);
}

Recovery RecoverCache(const std::string& cache_path, platform::File& cache, core::JournalFit* fit) {
  const std::optional<core::CacheHeader> header =
      core::ReadCacheHeader(ReaderOf(cache), cache.Size().value_or(0));
  if (header && header->state == core::HeaderState::kStopped) return Recovery::kNewBuild;
  if (!header || header->state != core::HeaderState::kExtending) return Recovery::kNothingToDo;
  const std::string journal_path = JournalPathOf(cache_path);
  JournalRecord record;
  {
    // Closed again before the rollback, which removes it. Only a plain
    // file is read: a link there is no journal this library wrote.
    const platform::File journal =
        platform::OpenExclusive(journal_path, platform::Access::kRead, platform::Links::kRefuse);
    const std::optional<std::int64_t> journal_size = journal.Size();
    core::JournalFit found = core::JournalFit::kUnreadable;
    if (journal.IsOpen() && journal_size) {
      found = core::CheckJournal(ReaderOf(journal), *journal_size, ReaderOf(cache),
                                 cache.Size().value_or(-1), record);
    }
    if (fit != nullptr) *fit = found;
    if (found != core::JournalFit::kMatches) return Recovery::kNoJournal;
  }
  if (!RestoreFromJournal(cache, record)) return Recovery::kFailed;
  platform::RemoveFile(journal_path);
  platform::SyncFolderOf(journal_path);
  return Recovery::kRolledBack;
}

}  // namespace quilt::cache
