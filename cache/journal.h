// The rollback journal of an extension. Before the first new tile goes over
// an existing cache's index, the builder saves the old index (and whatever
// followed it) to a journal beside the cache and flushes it; the journal is
// removed only once the new header is on the medium. A cache whose header
// says index offset 0 and that has a matching journal is a stopped
// extension: rolling back restores the old cache byte for byte.
// core/journal_format.h holds the journal's byte map and the match rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/journal_format.h"
#include "platform/file.h"

namespace quilt::cache {

using core::JournalRecord;

// Where the journal of the cache at `cache_path` lies: beside the file that
// the path names, also when the path is a symbolic link, so that every
// opener of the file finds the same journal.
std::string JournalPathOf(const std::string& cache_path);

// Takes the record of a complete cache whose index lies at `index_offset`.
bool CaptureJournal(platform::File& cache, std::int64_t index_offset, JournalRecord& record);

// Writes the record to a new journal at `journal_path` (replacing a stale
// one) and flushes it and its folder. False, with no journal left, on failure.
bool WriteJournal(const std::string& journal_path, const JournalRecord& record);

// Puts the old cache back: writes index offset 0 (flushed), cuts the file to
// its old size, writes the old index at its old offset, flushes, and writes
// the old index offset last. Interrupted, it leaves index offset 0 and so is
// run again by the next open; that gives the same file.
bool RestoreFromJournal(platform::File& cache, const JournalRecord& record);

enum class Recovery {
  kNothingToDo,  // the header points at an index
  kRolledBack,   // the header said 0; the journal put the old cache back
  kNoJournal,    // the header says 0 and no journal matches: a build that stopped
  kFailed,       // the journal matches but could not be applied; it stays for another try
};

// For a cache file held open for writing: when its header says index offset
// 0 and the journal matches the file, rolls back and removes the journal.
Recovery RecoverCache(const std::string& cache_path, platform::File& cache);

}  // namespace quilt::cache
