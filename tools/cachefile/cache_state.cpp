#include "cachefile/cache_state.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/cache_format.h"
#include "core/limits.h"
#include "core/little_endian.h"
#include "platform/file.h"

namespace quilt::tool {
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

std::string JournalOf(const std::string& path) {
  std::string file;
  return core::JournalPath(platform::ResolveLink(path, file) ? file : path);
}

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
      return platform::FileExists(JournalOf(path))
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

}  // namespace quilt::tool
