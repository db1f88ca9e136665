// What the tool tells of a compact cache file from outside the library:
// its state, its journal and why it could not be used.
#pragma once

#include <cstdint>
#include <string>

#include "core/journal_format.h"

namespace quilt::tool {

enum class CacheState {
  kUnreadable,  // missing, or no 16 bytes to read
  kForeign,     // no cache magic
  kStopped,     // index offset 0: a new build that stopped part-way
  kExtending,   // the header carries a mark: an extension that stopped part-way
  kComplete,
};

// The state of the file at `path`, read from its header.
CacheState StateOf(const std::string& path);

// Whether no one may write the file.
bool ReadOnly(const std::string& path);

// The journal lies beside the file a path names, also through a symbolic link.
std::string JournalOf(const std::string& path);

// Whether the journal beside a cache with an extension's mark puts it back,
// or why not (core/journal_format.h); kUnreadable when either can't be read.
core::JournalFit JournalFitOf(const std::string& path);

// The entry count of a complete compact cache, or -1.
int64_t CacheTileCount(const std::string& path);

// Why a library call on the cache at `path` failed (_CreateCompactCashe,
// _ConnectToCashe; or the tool's own exclusive open). quilt.h promises
// nothing about errno, so this looks at the file itself, in this order, and
// gives the first that holds:
//   kNoSpace       `error` is ENOSPC or EDQUOT, the values a write documents
//                  for a full disk or quota (the one thing the file can't tell);
//   kHeld          the file opens for shared reading but not without sharing;
//   kForeign       no cache magic;
//   kStoppedWithJournal, kJournalMismatch, kStoppedWithoutJournal
//                  an extension's mark, and a journal beside it that matches
//                  the file, that doesn't (only told apart when the file is
//                  writable, as only then the library looked at it), or none;
//                  or index offset 0, a new build, which no journal restores;
//   kUnsafePath    a symbolic link or something other than a plain file
//                  where the journal or a new cache would be written;
//   kReadOnly      no write permission;
//   kTooLarge      `error` is EFBIG: the file would pass the size limit;
//   kOther         none of these.
// A complete cache, a missing one or one that can't be read gives kOther.
enum class CacheProblem {
  kNoSpace,
  kHeld,
  kForeign,
  kStoppedWithJournal,
  kJournalMismatch,
  kStoppedWithoutJournal,
  kUnsafePath,
  kReadOnly,
  kTooLarge,
  kOther,
};
CacheProblem ClassifyCacheFailure(const std::string& path, int error);

// The problem of the cache at `path` in words: "no space left on device",
// "held by another process", "not a compact cache", "an extension stopped
// part-way: run quilt cache recover PATH" (also for a journal that doesn't
// match, which recover names), ...; for kOther `what`, with `error`'s text
// when it is set.
std::string DescribeCacheProblem(const std::string& path, CacheProblem problem, int error,
                                 const std::string& what);

// The words for an extension that stopped part-way, with the command that
// rolls it back.
std::string StoppedExtension(const std::string& path);

// DescribeCacheProblem(path, ClassifyCacheFailure(path, error), error, what).
std::string CacheFailure(const std::string& path, int error, const std::string& what);

}  // namespace quilt::tool
