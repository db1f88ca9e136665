// The rollback journal of an extension. Before the first new tile goes over
// an existing cache's index, the builder saves the old index (and whatever
// followed it) to a journal beside the cache and flushes it; the journal is
// removed only once the new header is on the medium. While it runs, the
// cache's header carries the journal's mark (core/journal_format.h), so only
// that journal puts it back: rolling back restores the old cache byte for
// byte.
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

// Writes the header of a running extension: the magic with the journal's
// mark, and index offset 0; flushed.
bool MarkExtending(platform::File& cache, const JournalRecord& record);

// Ends an extension whose index lies at `index_offset`: writes the offset,
// flushed, and then the plain magic over the mark, flushed.
bool EndExtension(platform::File& cache, std::int64_t index_offset);

// Puts the old cache back: marks the header (flushed), cuts the file to its
// old size, writes the old index at its old offset and the old index offset
// (flushed), and then the plain magic (flushed). Interrupted, it
// leaves the mark and so is run again by the next open; that gives the
// same file.
bool RestoreFromJournal(platform::File& cache, const JournalRecord& record);

enum class Recovery {
  kNothingToDo,  // the header points at an index, or is none of a cache
  kRolledBack,   // the header carried a mark; its journal put the old cache back
  kNewBuild,     // the header says 0: a new build that stopped, which no journal restores
  kNoJournal,    // the header carries a mark and no journal matches it
  kFailed,       // the journal matches but could not be applied; it stays for another try
};

// For a cache file held open for writing: when its header carries an
// extension's mark and the journal matches the file, rolls back and removes
// the journal. `fit` tells why a journal was not applied.
Recovery RecoverCache(const std::string& cache_path, platform::File& cache,
                      core::JournalFit* fit = nullptr);

}  // namespace quilt::cache
