/*
 * Thin wrappers that hand back the kernel's own result, so errno must be read right after a
 * failure. A transfer may move fewer bytes than asked, and finishing it takes further calls.
 * OpenUnnamed and LinkUnnamed work as a pair: a file can be filled while it has no name, and
 * appears in a folder only once linked.
 */
#include "platform/linux/calls.h"

#include <fcntl.h>
#include <unistd.h>

#if QUILT_HAVE_OPENAT2
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif
#if QUILT_HAVE_SENDFILE
#include <sys/sendfile.h>
#endif

#include "core/text.h"
#include "platform/posix/retry.h"

namespace quilt::platform::kernel {

using posix::RetryOnInterrupt;

#if QUILT_HAVE_SYNC_FILE_RANGE
void StartWriteback(int fd) {
  // Only a hint: a file system that can't do it leaves everything to Sync.
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}
#endif

#if QUILT_HAVE_COPY_FILE_RANGE
std::int64_t CopyFileRange(int from, std::int64_t* from_offset, int to, std::size_t n) {
  off_t offset = from_offset != nullptr ? static_cast<off_t>(*from_offset) : 0;
  const ssize_t moved = RetryOnInterrupt([&] {
    return ::copy_file_range(from, from_offset != nullptr ? &offset : nullptr, to, nullptr, n, 0);
  });
  // With a null from_offset the kernel moves the position of `from` instead, and there is nothing
  // to copy back.
  if (from_offset != nullptr) *from_offset = offset;
  return moved;
}
#endif

#if QUILT_HAVE_O_TMPFILE
int OpenUnnamed(const std::string& folder) {
  return RetryOnInterrupt(
      [&] { return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666); });
}

bool LinkUnnamed(int fd, const std::string& path) {
  std::string proc = "/proc/self/fd/";
  core::AppendDecimal(proc, fd);
  // AT_SYMLINK_FOLLOW makes linkat resolve /proc/self/fd/7, for fd 7, to the open file rather than
  // link the proc entry. An existing `path` is not replaced: the call fails.
  return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}
#endif

#if QUILT_HAVE_OPENAT2
int OpenBeneath(int folder, const std::string& relative, int flags) {
  // Zeroed since openat2 rejects a nonzero mode when the flags create no file.
  open_how how = {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return RetryOnInterrupt([&] {
    return static_cast<int>(::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how));
  });
}
#endif

#if QUILT_HAVE_SENDFILE
std::int64_t SendFile(int socket, int file, std::int64_t& offset, std::size_t n) {
  off_t at = static_cast<off_t>(offset);
  const ssize_t sent = RetryOnInterrupt([&] { return ::sendfile(socket, file, &at, n); });
  if (sent > 0) offset = at;
  return sent;
}
#endif

}  // namespace quilt::platform::kernel
