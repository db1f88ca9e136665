// quilt cache recover FILE: roll back an extension that stopped part-way.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "cachefile/cache_state.h"
#include "cli/errors.h"
#include "commands/commands.h"
#include "platform/file.h"
#include "quilt/quilt.h"

namespace quilt::tool {
namespace {

struct RecoverArgs {
  std::string cache;
  bool discard = false;
};

// What a user can do about a stopped cache that no journal puts back.
std::string Options(const std::string& cache, const std::string& journal) {
  return "Put this cache's own journal at " + journal + " and run quilt cache recover " + cache +
         " again, or quilt cache recover --discard " + cache +
         " removes the cache and its journal (then pack the store again)";
}

// Removes a cache that can't be put back, and what lies at its journal's
// path (a link goes itself, never what it names).
int Discard(const std::string& cache, const std::string& journal) {
  const platform::File held = platform::OpenExclusive(cache, platform::Access::kRead);
  if (!held.IsOpen()) throw Failure(cache + ": " + CacheFailure(cache, errno, "cannot open"));
  const bool had_journal = platform::KindAt(journal) != platform::PathKind::kNothing;
  if (had_journal && !platform::RemoveFile(journal)) {
    throw Failure(journal + ": cannot remove the journal");
  }
  if (!platform::RemoveFile(cache)) throw Failure(cache + ": cannot remove the file");
  platform::SyncFolderOf(cache);
  std::printf("%s: removed a cache that stopped part-way%s; pack the store again\n", cache.c_str(),
              had_journal ? " and its journal" : "");
  return 0;
}

int RunRecover(const RecoverArgs& a) {
  const std::string journal = JournalOf(a.cache);
  switch (StateOf(a.cache)) {
    case CacheState::kUnreadable:
      throw Failure(a.cache + ": no such compact cache");
    case CacheState::kForeign:
      throw Failure(a.cache + ": not a compact cache");
    case CacheState::kComplete: {
      // A journal beside a complete cache is left from a run that stopped
      // after its last header write, unless a running extension that has
      // not yet marked the header holds the cache: its journal must stay.
      const platform::File held = platform::OpenExclusive(a.cache, platform::Access::kRead);
      if (!held.IsOpen()) {
        throw Failure(a.cache + ": " + CacheFailure(a.cache, errno, "cannot open"));
      }
      // An extension may have marked the header and stopped since it was read.
      if (StateOf(a.cache) != CacheState::kComplete) break;
      const bool stale = platform::KindAt(journal) != platform::PathKind::kNothing &&
                         platform::RemoveFile(journal);
      std::printf("%s: a complete compact cache of %lld tiles; nothing to recover%s\n",
                  a.cache.c_str(), static_cast<long long>(CacheTileCount(a.cache)),
                  stale ? " (removed a stale journal)" : "");
      return 0;
    }
    case CacheState::kStopped:
      if (a.discard) return Discard(a.cache, journal);
      throw Failure(a.cache +
                    ": a new build stopped part-way and left no journal; delete it and pack the "
                    "store again");
    case CacheState::kExtending:
      break;
  }
  if (StateOf(a.cache) == CacheState::kStopped) return RunRecover(a);
  if (platform::KindAt(journal) == platform::PathKind::kNothing) {
    if (a.discard) return Discard(a.cache, journal);
    throw Failure(a.cache + ": an extension stopped part-way and its journal " + journal +
                  " is gone. " + Options(a.cache, journal));
  }
  // Opening the cache rolls the extension back from its journal. errno only
  // adds words to the classification (cachefile/cache_state.h).
  errno = 0;
  quilt_cache* handle = _ConnectToCashe(a.cache.c_str());
  const int error = errno;
  if (handle == nullptr) {
    const CacheProblem problem = ClassifyCacheFailure(a.cache, error);
    if (problem == CacheProblem::kJournalMismatch || problem == CacheProblem::kUnsafePath) {
      if (a.discard) return Discard(a.cache, journal);
      const core::JournalFit fit = JournalFitOf(a.cache);
      const platform::PathKind kind = platform::KindAt(journal);
      const std::string why = kind != platform::PathKind::kPlainFile
                                  ? std::string("it ") + platform::RefusedBecause(kind)
                                  : core::DescribeJournalFit(fit);
      throw Failure(a.cache + ": the journal " + journal + " was not applied: " + why +
                    "; both are left as they are. " + Options(a.cache, journal));
    }
    throw Failure(a.cache + ": " +
                  DescribeCacheProblem(a.cache, problem, error, "cannot roll back"));
  }
  _DisconnectCashe(handle);
  std::printf("%s: rolled back an extension that stopped part-way; %lld tiles, as before it\n",
              a.cache.c_str(), static_cast<long long>(CacheTileCount(a.cache)));
  return 0;
}

}  // namespace

void AddCacheRecover(CLI::App& app, Action& action) {
  CLI::App* recover = CacheGroup(app).add_subcommand(
      "recover", "Roll back an extension of the cache that stopped part-way, from its journal");
  auto args = std::make_shared<RecoverArgs>();
  recover->add_option("cache", args->cache, "Compact cache file")->required();
  recover->add_flag("--discard", args->discard,
                    "When no journal puts a stopped cache back, remove the cache and its journal");
  recover->callback([&action, args] { action = [args] { return RunRecover(*args); }; });
}

}  // namespace quilt::tool
