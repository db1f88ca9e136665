// quilt cache recover FILE, and what the tool tells of a cache file.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cache/cache_group.h"
#include "core/cache_format.h"
#include "core/little_endian.h"
#include "platform/file.h"
#include "quilt/quilt.h"
#include "support.h"

namespace quilt::tool {
namespace {

enum class CacheState {
  kUnreadable,  // missing, or no 16 bytes to read
  kForeign,     // no cache magic
  kStopped,     // index offset 0: a build or an extension that stopped part-way
  kComplete,
};

CacheState StateOf(const std::string& path) {
  const platform::File file = platform::OpenPlainRead(path);
  std::array<std::byte, core::kCacheHeaderBytes> header;
  if (!file.ReadAt(header.data(), header.size(), 0)) {
    return file.IsOpen() ? CacheState::kForeign : CacheState::kUnreadable;
  }
  if (core::LoadLittleEndian(header.data(), 8) != core::kCacheMagic) return CacheState::kForeign;
  if (core::LoadLittleEndian(header.data() + core::kIndexOffsetPosition, 8) == 0) {
    return CacheState::kStopped;
  }
  return CacheState::kComplete;
}

bool ReadOnly(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 0222) == 0;
}

struct RecoverArgs {
  std::string cache;
};

// The journal lies beside the file a path names, also through a symbolic link.
std::string JournalOf(const std::string& path) {
  std::string file;
  return core::JournalPath(platform::ResolveLink(path, file) ? file : path);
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
      // not yet cleared the header holds the cache: its journal must stay.
      const platform::File held = platform::OpenExclusive(a.cache, platform::Access::kRead);
      if (!held.IsOpen()) {
        throw Failure(a.cache + ": " + CacheFailure(a.cache, errno, "cannot open"));
      }
      // An extension may have cleared the header and stopped since it was read.
      if (StateOf(a.cache) != CacheState::kComplete) break;
      const bool stale = IsFile(journal) && platform::RemoveFile(journal);
      std::printf("%s: a complete compact cache of %lld tiles; nothing to recover%s\n",
                  a.cache.c_str(), static_cast<long long>(CacheTileCount(a.cache)),
                  stale ? " (removed a stale journal)" : "");
      return 0;
    }
    case CacheState::kStopped:
      break;
  }
  if (!IsFile(journal)) {
    throw Failure(a.cache +
                  ": a new build stopped part-way and left no journal; delete it and pack the "
                  "store again");
  }
  // Opening the cache rolls the extension back from its journal.
  errno = 0;
  quilt_cache* handle = _ConnectToCashe(a.cache.c_str());
  const int error = errno;
  if (handle == nullptr) {
    // No error, and still stopped: the journal was looked at and refused.
    if (error == 0 && !ReadOnly(a.cache) && StateOf(a.cache) == CacheState::kStopped) {
      throw Failure(a.cache + ": the journal " + journal +
                    " does not match the file (torn, or another cache's) and was not applied; "
                    "both are left as they are");
    }
    throw Failure(a.cache + ": " + CacheFailure(a.cache, error, "cannot roll back"));
  }
  _DisconnectCashe(handle);
  std::printf("%s: rolled back an extension that stopped part-way; %lld tiles, as before it\n",
              a.cache.c_str(), static_cast<long long>(CacheTileCount(a.cache)));
  return 0;
}

}  // namespace

int64_t CacheTileCount(const std::string& path) {
  const platform::File file = platform::OpenPlainRead(path);
  std::array<std::byte, core::kCacheHeaderBytes> header;
  if (!file.ReadAt(header.data(), header.size(), 0)) return -1;
  const std::optional<int64_t> index = core::DecodeCacheHeader(header.data());
  std::array<std::byte, core::kCountBytes> count;
  if (!index || !file.ReadAt(count.data(), count.size(), *index)) return -1;
  return core::DecodeCount(count.data());
}

std::string CacheFailure(const std::string& path, int error, const std::string& what) {
#ifdef EDQUOT
  if (error == EDQUOT) return "no space left on device";
#endif
  if (error == ENOSPC) return "no space left on device";
  if (error == EWOULDBLOCK) return "held by another process";
  switch (StateOf(path)) {
    case CacheState::kForeign:
      return "not a compact cache";
    case CacheState::kStopped:
      return IsFile(JournalOf(path))
                 ? "a build stopped part-way: run quilt cache recover"
                 : "a build stopped part-way and left no journal: delete it and pack again";
    case CacheState::kUnreadable:
    case CacheState::kComplete:
      break;
  }
  if (ReadOnly(path)) return "read-only";
  if (error == EFBIG) return "the file would grow past the size limit";
  return error != 0 ? what + " (" + std::strerror(error) + ")" : what;
}

void AddCache(CLI::App& app, Action& action) {
  CLI::App* recover = CacheGroup(app).add_subcommand(
      "recover", "Roll back an extension of the cache that stopped part-way, from its journal");
  auto args = std::make_shared<RecoverArgs>();
  recover->add_option("cache", args->cache, "Compact cache file")->required();
  recover->callback([&action, args] { action = [args] { return RunRecover(*args); }; });
}

}  // namespace quilt::tool
