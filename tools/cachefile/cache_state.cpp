/*
 * Answers questions about a cache by opening the file, and its journal where needed, afresh on
 * each call; nothing is remembered between calls. CacheFailure is the usual way in:
 * ClassifyCacheFailure turns a path and an error number into a problem by probing the disk, and
 * DescribeCacheProblem turns that problem into words. StateOf, which reads just the header,
 * supplies the middle of that decision, and JournalFitOf decides whether a stopped extension's
 * journal belongs to the cache. As the file may change between two probes, an answer holds for the
 * moment it was taken.
 */
#include "cachefile/cache_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/cache_index.h"
#include "core/journal_format.h"
#include "platform/file.h"

namespace quilt::tool {
namespace {

// The reader keeps a reference, not the file itself, so `file` must outlive each call made through
// it.
core::ReadAt ReaderOf(const platform::File& file) {
  return [&file](void* out, std::size_t size, std::int64_t offset) {
    return file.ReadAt(out, size, offset);
  };
}

bool JournalMatches(const std::string& path) {
  return JournalFitOf(path) == core::JournalFit::kMatches;
}

}  // namespace

// Anything but a plain file at the journal's path, such as a folder, gives kUnreadable before
// either file is opened.
core::JournalFit JournalFitOf(const std::string& path) {
  const std::string journal_path = JournalOf(path);
  if (platform::KindAt(journal_path) != platform::PathKind::kPlainFile) {
    return core::JournalFit::kUnreadable;
  }
  const platform::File cache = platform::OpenPlainRead(path);
  const platform::File journal = platform::OpenPlainRead(journal_path);
  const std::optional<std::int64_t> cache_size = cache.Size();
  const std::optional<std::int64_t> journal_size = journal.Size();
  core::JournalRecord record;
  if (!cache_size || !journal_size) return core::JournalFit::kUnreadable;
  return core::CheckJournal(ReaderOf(journal), *journal_size, ReaderOf(cache), *cache_size, record);
}

CacheState StateOf(const std::string& path) {
  const platform::File file = platform::OpenPlainRead(path);
  if (!file.IsOpen()) return CacheState::kUnreadable;
  // An unknown size is passed on as 0, so the header read is left to judge it.
  const std::optional<core::CacheHeader> header =
      core::ReadCacheHeader(ReaderOf(file), file.Size().value_or(0));
  if (!header) return CacheState::kForeign;
  switch (header->state) {
    case core::HeaderState::kShort:
    case core::HeaderState::kForeign:
      return CacheState::kForeign;
    case core::HeaderState::kStopped:
      return CacheState::kStopped;
    case core::HeaderState::kExtending:
      return CacheState::kExtending;
    // kOffsetInHeader passes for complete here, while CacheTileCount accepts kComplete alone and
    // answers -1 for it.
    case core::HeaderState::kOffsetInHeader:
    case core::HeaderState::kComplete:
      break;
  }
  return CacheState::kComplete;
}

// A stat that fails gives false, so a missing file doesn't count as read-only. The mode bits
// decide, not who runs the tool: 0444 is read-only, 0644 is not.
bool ReadOnly(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 0222) == 0;
}

std::string JournalOf(const std::string& path) {
  return core::JournalPathOf(path, platform::ResolveLink);
}

int64_t CacheTileCount(const std::string& path) {
  const platform::File file = platform::OpenPlainRead(path);
  const std::optional<std::int64_t> size = file.Size();
  const std::optional<core::CacheHeader> header =
      size ? core::ReadCacheHeader(ReaderOf(file), *size) : std::nullopt;
  if (!header || header->state != core::HeaderState::kComplete) return -1;
  const core::IndexCheck check = core::CheckIndexCount(ReaderOf(file), header->index_offset, *size);
  // These two faults still come with a count, which is returned although the index as a whole
  // fails the check. Other faults give -1.
  const bool read = check || check.fault == core::IndexFault::kCountOutOfRoom ||
                    check.fault == core::IndexFault::kTooManyEntries;
  return read ? check.count : -1;
}

// `error` is the caller's saved value, so the opens below may change errno without harm. The order
// of the tests matters: a full disk, for instance, wins over the stopped header that the failed
// write leaves behind.
CacheProblem ClassifyCacheFailure(const std::string& path, int error) {
#ifdef EDQUOT
  if (error == EDQUOT) return CacheProblem::kNoSpace;
#endif
  if (error == ENOSPC) return CacheProblem::kNoSpace;
  // A missing file fails both opens and so isn't taken for a held one. The exclusive open ends
  // with this condition, before StateOf opens the file again.
  if (!platform::OpenExclusive(path, platform::Access::kRead).IsOpen() &&
      platform::OpenPlainRead(path).IsOpen()) {
    return CacheProblem::kHeld;
  }
  switch (StateOf(path)) {
    case CacheState::kForeign:
      return CacheProblem::kForeign;
    case CacheState::kStopped:
      return CacheProblem::kStoppedWithoutJournal;
    case CacheState::kExtending:
      if (platform::KindAt(JournalOf(path)) == platform::PathKind::kNothing) {
        return CacheProblem::kStoppedWithoutJournal;
      }
      // For a writable cache, a journal that can't be read counts as a mismatch too, since
      // JournalFitOf then gives kUnreadable. So a folder at the journal's path gives
      // kJournalMismatch here, and kUnsafePath only when the cache carries no mark.
      return !ReadOnly(path) && !JournalMatches(path) ? CacheProblem::kJournalMismatch
                                                      : CacheProblem::kStoppedWithJournal;
    case CacheState::kUnreadable:
    case CacheState::kComplete:
      break;
  }
  // What the library refused to write through: a link where the journal
  // goes, or one that names nothing where a new cache goes.
  const platform::PathKind journal = platform::KindAt(JournalOf(path));
  if ((journal != platform::PathKind::kNothing && journal != platform::PathKind::kPlainFile) ||
      (platform::KindAt(path) != platform::PathKind::kNothing && !platform::FileExists(path))) {
    return CacheProblem::kUnsafePath;
  }
  if (ReadOnly(path)) return CacheProblem::kReadOnly;
  if (error == EFBIG) return CacheProblem::kTooLarge;
  return CacheProblem::kOther;
}

std::string StoppedExtension(const std::string& path) {
  return "an extension stopped part-way: run quilt cache recover " + path;
}

std::string DescribeCacheProblem(const std::string& path, CacheProblem problem, int error,
                                 const std::string& what) {
  switch (problem) {
    case CacheProblem::kNoSpace:
      return "no space left on device";
    case CacheProblem::kHeld:
      return "held by another process";
    case CacheProblem::kForeign:
      return "not a compact cache";
    case CacheProblem::kStoppedWithJournal:
    case CacheProblem::kJournalMismatch:
      return StoppedExtension(path);
    case CacheProblem::kStoppedWithoutJournal:
      return "a build stopped part-way and left no journal: delete it and pack again";
    case CacheProblem::kUnsafePath: {
      const std::string journal = JournalOf(path);
      const platform::PathKind kind = platform::KindAt(journal);
      // kUnsafePath has two causes, so the journal is probed again to tell which path to blame;
      // the cache's own path is named only when the journal's is in order.
      return kind != platform::PathKind::kNothing && kind != platform::PathKind::kPlainFile
                 ? journal + " " + platform::RefusedBecause(kind) + "; remove it"
                 : std::string("the path ") + platform::RefusedBecause(platform::KindAt(path));
    }
    case CacheProblem::kReadOnly:
      return "read-only";
    case CacheProblem::kTooLarge:
      return "the file would grow past the size limit";
    case CacheProblem::kOther:
      break;
  }
  return error != 0 ? what + " (" + std::strerror(error) + ")" : what;
}

std::string CacheFailure(const std::string& path, int error, const std::string& what) {
  return DescribeCacheProblem(path, ClassifyCacheFailure(path, error), error, what);
}

}  // namespace quilt::tool
