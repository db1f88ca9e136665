// What the tool tells of a compact cache file from outside the library:
// its state, its journal and why it could not be used.
#pragma once

#include <cstdint>
#include <string>

namespace quilt::tool {

enum class CacheState {
  kUnreadable,  // missing, or no 16 bytes to read
  kForeign,     // no cache magic
  kStopped,     // index offset 0: a build or an extension that stopped part-way
  kComplete,
};

// The state of the file at `path`, read from its header.
CacheState StateOf(const std::string& path);

// Whether no one may write the file.
bool ReadOnly(const std::string& path);

// The journal lies beside the file a path names, also through a symbolic link.
std::string JournalOf(const std::string& path);

// The entry count of a complete compact cache, or -1.
int64_t CacheTileCount(const std::string& path);

// Why a compact cache could not be built, extended or opened, from the
// library's errno and the file itself: "no space left on device", "held by
// another process", "not a compact cache", "a build stopped part-way: run
// quilt cache recover", ...; else `what`, with errno's text when it is set.
std::string CacheFailure(const std::string& path, int error, const std::string& what);

}  // namespace quilt::tool
