#include "cache/builder.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_set>
#include <vector>

#include "cache/cache_dir.h"
#include "cache/journal.h"
#include "core/cache_index.h"
#include "core/store_walk.h"
#include "core/text.h"
#include "core/tile_store.h"
#include "platform/file.h"

namespace quilt::cache {
namespace {

// Keeps errno across clean-up calls, so the caller sees why the build failed.
class KeepError {
 public:
  KeepError() : error_(errno) {}
  ~KeepError() { errno = error_; }
  KeepError(const KeepError&) = delete;
  KeepError& operator=(const KeepError&) = delete;

 private:
  int error_;
};

// Bytes of tiles after which their writing to the medium is started.
constexpr std::int64_t kWritebackBytes = std::int64_t{32} << 20;

class Builder {
 public:
  // For an extension, `journal_path` is where the old index is saved before
  // the first new tile overwrites it; empty for a new cache.
  Builder(platform::File& cache, TCasheDir& index, std::int64_t data_end, std::string journal_path)
      : cache_(cache),
        index_(index),
        data_end_(data_end),
        header_cleared_(journal_path.empty()),
        journal_path_(std::move(journal_path)) {}

  // Packs the tiles of one folder that the index lacks. False when the
  // cache file can't be prepared for the first new tile or a tile can't be
  // written in full (errno says why); a tile that can't be read is left out.
  bool PackFolder(const std::string& folder, std::int32_t zoom) {
    // Sizes are read as each tile is held, so the listing needn't.
    for (const platform::DirectoryEntry& item : platform::ListDirectoryKinds(folder)) {
      const core::StoreFileVerdict verdict = core::JudgeStoreFile(
          core::StoreFile{item.name, item.is_directory, item.is_regular, item.size}, zoom);
      if (verdict.fate != core::StoreFileFate::kTile) continue;
      const std::int64_t key = verdict.key;
      if (index_.IndexOfKey(key) || added_keys_.contains(key)) continue;
      platform::File tile =
          platform::OpenExclusive(core::JoinPath(folder, item.name), platform::Access::kRead);
      if (!tile.IsOpen()) continue;  // held by another opener, or gone
      // The size of the file as it is held now, which the walk's rule judges again.
      const std::optional<std::int64_t> held_size = tile.Size();
      if (!held_size || !core::FitsEntrySize(*held_size)) continue;
      const std::int64_t size = *held_size;
      if (static_cast<std::int64_t>(index_.Count()) + static_cast<std::int64_t>(added_.size()) >=
          std::numeric_limits<std::int32_t>::max()) {
        return true;
      }
      if (!header_cleared_ && !ClearHeader()) return false;
      const platform::Copied copied = platform::CopyBytes(tile, 0, cache_, size);
      if (copied == platform::Copied::kWriteFailed) return false;
      if (copied == platform::Copied::kReadFailed) {
        // A tile that changed or vanished while copied is left out; the
        // next one overwrites whatever part of it was written.
        if (!cache_.Seek(data_end_)) return false;
        continue;
      }
      // The medium takes the tiles while later ones are copied, instead of
      // all of them in the final flush.
      if ((unflushed_ += size) >= kWritebackBytes) {
        cache_.StartWriteback();
        unflushed_ = 0;
      }
      added_.push_back(TCasheEntry{key, data_end_, static_cast<std::int32_t>(size)});
      added_keys_.insert(key);
      data_end_ += size;
    }
    return true;
  }

  std::int64_t data_end() const { return data_end_; }
  std::vector<TCasheEntry> TakeAdded() { return std::move(added_); }

  // Whether the old index was overwritten and a journal holds it.
  bool journaled() const { return journaled_; }

  // Puts an extended cache back as it was before the build and removes the
  // journal. When that fails too, the journal stays and the next open rolls
  // back.
  void RollBack() {
    if (!journaled_) return;
    KeepError keep;
    if (RestoreFromJournal(cache_, record_)) {
      platform::RemoveFile(journal_path_);
      platform::SyncFolderOf(journal_path_);
    }
  }

 private:
  // The first new tile of an extension overwrites the old index: the old
  // index goes to the journal, flushed, and then the header carries the
  // journal's mark instead of pointing at it, so an interrupted extension
  // leaves a header that only this journal puts back.
  bool ClearHeader() {
    if (!CaptureJournal(cache_, data_end_, record_) || !WriteJournal(journal_path_, record_)) {
      return false;
    }
    journaled_ = true;
    if (!MarkExtending(cache_, record_) || !cache_.Seek(data_end_)) return false;
    header_cleared_ = true;
    return true;
  }

  platform::File& cache_;
  TCasheDir& index_;
  std::int64_t data_end_;
  bool header_cleared_;
  std::string journal_path_;
  JournalRecord record_;
  bool journaled_ = false;
  std::vector<TCasheEntry> added_;
  std::unordered_set<std::int64_t> added_keys_;
  std::int64_t unflushed_ = 0;
};

}  // namespace

bool CreateCompactCashe(const std::string& root, const std::string& cache_path) {
  TCasheDir index;
  platform::File cache;
  std::int64_t data_end = core::kCacheHeaderBytes;
  const bool extending = platform::FileExists(cache_path);
  const std::string journal_path = JournalPathOf(cache_path);
  if (extending) {
    cache = platform::OpenExclusive(cache_path, platform::Access::kReadWrite);
    if (!cache.IsOpen()) return false;
    // An extension that stopped part-way is rolled back first.
    const Recovery recovery = RecoverCache(cache_path, cache);
    if (recovery != Recovery::kNothingToDo && recovery != Recovery::kRolledBack) return false;
    // Only reads until the file is known to be a complete cache.
    const std::optional<std::int64_t> index_offset = ReadHeader(cache);
    if (!index_offset || !index.ReadIndex(cache, *index_offset)) return false;
    data_end = *index_offset;
    if (!cache.Seek(data_end)) return false;
  } else {
    cache = platform::CreateExclusive(cache_path);
    if (!cache.IsOpen()) return false;
  }

  // A new cache says offset 0 from the start: an interrupted build is
  // refused when opened. A failed new build leaves no file.
  Builder builder(cache, index, data_end, extending ? journal_path : std::string());
  const auto fail = [&] {
    KeepError keep;
    if (extending) {
      builder.RollBack();
    } else {
      cache.Close();
      platform::RemoveFile(cache_path);
    }
    return false;
  };
  if (!extending && !WriteHeader(cache, 0)) return fail();
  for (std::int32_t zoom = core::kFirstPackedZoom; zoom <= core::kLastPackedZoom; ++zoom) {
    const std::string folder = core::ZoomFolder(root, zoom);
    if (!platform::DirectoryExists(folder)) continue;
    if (!builder.PackFolder(folder, zoom)) return fail();
  }
  index.AddEntries(builder.TakeAdded());

  // Tiles and index reach the medium before the header points at the index;
  // the journal goes only after that.
  // Cut behind the index: a tile left out as the last one copied leaves no
  // bytes behind it.
  const std::int64_t end = builder.data_end() + core::IndexBytes(index.Count());
  if (!cache.Seek(builder.data_end()) || !index.WriteIndex(cache) ||
      (cache.Size().value_or(end) > end && !cache.Truncate(end)) || !cache.Sync()) {
    return fail();
  }
  if (builder.journaled() ? !EndExtension(cache, builder.data_end())
                          : !WriteIndexOffset(cache, builder.data_end())) {
    return fail();
  }
  // A journal left by a run that stopped after its header was written is stale too.
  if (builder.journaled() || platform::FileExists(journal_path)) {
    platform::RemoveFile(journal_path);
    platform::SyncFolderOf(journal_path);
  }
  return true;
}

}  // namespace quilt::cache
