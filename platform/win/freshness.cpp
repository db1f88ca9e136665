// The freshness record on Windows: the modification time only (the
// validators then fall back to the fetch time, as core/tile_freshness.h
// says).
#include "platform/freshness.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utime.h>

namespace quilt::platform {

std::optional<std::int64_t> ModifiedSeconds(const std::string& path) {
  struct __stat64 st;
  if (::_stat64(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtime);
}

bool SetModifiedSeconds(const std::string& path, std::int64_t seconds) {
  struct __utimbuf64 times;
  times.actime = times.modtime = static_cast<__time64_t>(seconds);
  return ::_utime64(path.c_str(), &times) == 0;
}

std::optional<core::TileValidators> ReadValidators(const std::string&) { return std::nullopt; }

Kept WriteValidators(const std::string&, const core::TileValidators&) { return Kept::kUnsupported; }

}  // namespace quilt::platform
