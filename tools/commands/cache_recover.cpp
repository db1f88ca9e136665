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
};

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
      // not yet cleared the header holds the cache: its journal must stay.
      const platform::File held = platform::OpenExclusive(a.cache, platform::Access::kRead);
      if (!held.IsOpen()) {
        throw Failure(a.cache + ": " + CacheFailure(a.cache, errno, "cannot open"));
      }
      // An extension may have cleared the header and stopped since it was read.
      if (StateOf(a.cache) != CacheState::kComplete) break;
      const bool stale = platform::FileExists(journal) && platform::RemoveFile(journal);
      std::printf("%s: a complete compact cache of %lld tiles; nothing to recover%s\n",
                  a.cache.c_str(), static_cast<long long>(CacheTileCount(a.cache)),
                  stale ? " (removed a stale journal)" : "");
      return 0;
    }
    case CacheState::kStopped:
      break;
  }
  if (!platform::FileExists(journal)) {
    throw Failure(a.cache +
                  ": a new build stopped part-way and left no journal; delete it and pack the "
                  "store again");
  }
  // Opening the cache rolls the extension back from its journal. errno only
  // adds words to the classification (cachefile/cache_state.h).
  errno = 0;
  quilt_cache* handle = _ConnectToCashe(a.cache.c_str());
  const int error = errno;
  if (handle == nullptr) {
    const CacheProblem problem = ClassifyCacheFailure(a.cache, error);
    if (problem == CacheProblem::kJournalMismatch) {
      throw Failure(a.cache + ": the journal " + journal +
                    " does not match the file (torn, or another cache's) and was not applied; "
                    "both are left as they are");
    }
    throw Failure(a.cache + ": " + DescribeCacheProblem(problem, error, "cannot roll back"));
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
  recover->callback([&action, args] { action = [args] { return RunRecover(*args); }; });
}

}  // namespace quilt::tool
