#include "cli/files.h"

#include <sys/stat.h>
#if defined(_WIN32)
#include <direct.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/errors.h"
#include "platform/file.h"

namespace quilt::tool {

void MakeDirectories(const std::string& path) {
  if (path.empty() || platform::DirectoryExists(path)) return;
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeDirectories(path.substr(0, slash));
#if defined(_WIN32)
  const int made = ::_mkdir(path.c_str());
#else
  const int made = ::mkdir(path.c_str(), 0777);
#endif
  if (made != 0 && errno != EEXIST)
    throw Failure(path + ": cannot make the directory: " + std::strerror(errno));
  if (!platform::DirectoryExists(path)) throw Failure(path + ": not a directory");
}

void RefuseFolder(const std::string& path) {
  if (platform::DirectoryExists(path)) throw Failure(path + ": is a folder, not a file to write");
}

bool TileFiles::Prepare(const std::string& folder) {
  const auto [it, first] = made_.emplace(folder, false);
  if (!first) return it->second;
  it->second = !platform::DirectoryExists(folder);
  MakeDirectories(folder);
  // A run killed while it replaced a file here may have left the new one
  // under a temporary name.
  if (!it->second) platform::RemoveStaleTemporaries(folder);
  return it->second;
}

bool TileFiles::Write(const std::string& folder, const std::string& path,
                      std::span<const std::byte> bytes) {
  Prepare(folder);
  // Unforced, a new file is linked straight to its name, which fails where
  // anything stands: only then is it looked at. A tile is kept; what is not
  // a tile file is refused rather than counted as kept.
  if (!force_) {
    if (platform::CreateFileWhole(path, bytes, platform::Flush::kUnsynced)) {
      ++written_;
      return true;
    }
    // Nothing there: the write itself failed. A file there: kept as it was,
    // whatever kept this one from being written.
    const platform::PathKind kind = platform::KindAt(path);
    if (kind == platform::PathKind::kNothing) throw Failure(path + ": cannot write the tile");
    if (kind == platform::PathKind::kLink || kind == platform::PathKind::kOther)
      throw Failure(path + ": " + platform::RefusedBecause(kind));
    ++kept_;
    return false;
  }
  // Forced, a tile is replaced by a rename, which never follows a link.
  const platform::PathKind kind = platform::KindAt(path);
  if (kind == platform::PathKind::kLink || kind == platform::PathKind::kOther) {
    throw Failure(path + ": " + platform::RefusedBecause(kind));
  }
  if (!platform::ReplaceFileAtomically(path, bytes, platform::Flush::kUnsynced)) {
    throw Failure(path + ": cannot write the tile");
  }
  ++written_;
  return true;
}

int TileFiles::Report(const std::string& store, int64_t left_out) const {
  std::printf("%s: %lld tiles written, %lld kept as they were, %lld left out\n", store.c_str(),
              static_cast<long long>(written_), static_cast<long long>(kept_),
              static_cast<long long>(left_out));
  return left_out == 0 ? 0 : 1;
}

}  // namespace quilt::tool
