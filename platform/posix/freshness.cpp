// The freshness record on POSIX: the modification time by stat and
// utimensat, the validators in a user.* extended attribute where the system
// has Linux's calls for them.
#include "platform/freshness.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include <cerrno>

namespace quilt::platform {

std::optional<std::int64_t> ModifiedSeconds(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Whole seconds only: two writes within the same second give the same value.
  return static_cast<std::int64_t>(st.st_mtime);
}

bool SetModifiedSeconds(const std::string& path, std::int64_t seconds) {
  timespec times[2];
  // utimensat takes the access time first and the modification time second; both get the same
  // value here.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

#if defined(__linux__)

std::optional<core::TileValidators> ReadValidators(const std::string& path) {
  char record[core::kMaxValidatorsBytes];
  ssize_t n;
  do {
    n = ::getxattr(path.c_str(), core::kValidatorsAttribute, record, sizeof record);
  } while (n < 0 && errno == EINTR);
  // A missing attribute and a record longer than the buffer (ERANGE) both end here, as no
  // validators.
  if (n < 0) return std::nullopt;
  return core::DecodeValidators(std::string_view(record, static_cast<size_t>(n)));
}

Kept WriteValidators(const std::string& path, const core::TileValidators& validators) {
  const std::string record = core::EncodeValidators(validators);
  int result;
  do {
    // An empty record removes the attribute instead of storing an empty value; flags of 0 let
    // setxattr create or replace it.
    result = record.empty() ? ::removexattr(path.c_str(), core::kValidatorsAttribute)
                            : ::setxattr(path.c_str(), core::kValidatorsAttribute, record.data(),
                                         record.size(), 0);
  } while (result != 0 && errno == EINTR);
  // ENODATA on removal means there was no attribute to remove, which is already the wanted state.
  if (result == 0 || (record.empty() && errno == ENODATA)) return Kept::kKept;
  // ENOTSUP is told apart from other errors, such as a full disk or a missing file, which give
  // kFailed.
  return errno == ENOTSUP ? Kept::kUnsupported : Kept::kFailed;
}

#else

std::optional<core::TileValidators> ReadValidators(const std::string&) { return std::nullopt; }

Kept WriteValidators(const std::string&, const core::TileValidators&) { return Kept::kUnsupported; }

#endif

}  // namespace quilt::platform
