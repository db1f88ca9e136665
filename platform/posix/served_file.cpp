#include "platform/served_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>
#include <vector>

#include "platform/linux/calls.h"
#include "platform/posix/retry.h"

namespace quilt::platform {
namespace {

using posix::RetryOnInterrupt;

FileStatus StatusOfStat(const struct stat& st) {
  FileStatus status;
  status.size = static_cast<std::int64_t>(st.st_size);
  status.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                       static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  status.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 +
                      static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  status.inode = static_cast<std::uint64_t>(st.st_ino);
  status.device = static_cast<std::uint64_t>(st.st_dev);
  return status;
}

// Non-blocking, so a FIFO opens at once and is refused by its type; reads of
// a plain file never block on that flag, so it stays.
constexpr int kTileFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Folders on the way need only be searched, not read, where the system can
// open them so.
#if defined(O_SEARCH)
constexpr int kPassFlags = O_SEARCH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#elif defined(O_PATH)
constexpr int kPassFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kPassFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// Puts the names of `path` in front of `names`, in order; a trailing slash
// asks for a folder, as "." after it does.
void PrependNames(std::string_view path, std::deque<std::string>& names) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) pieces.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (!path.empty() && path.back() == '/') pieces.emplace_back(".");
  names.insert(names.begin(), pieces.begin(), pieces.end());
}

// The open beneath `folder` in POSIX calls alone, one name at a time: each
// folder on the way and the file itself open with O_NOFOLLOW, so a name that
// became a link after it was looked at fails the open rather than being
// followed; a link's text takes the link's place among the names, and ".."
// steps back along the folders opened, never above `folder`. An absolute
// path or link leaves the folder, so it fails. As openat2's RESOLVE_BENEATH
// does, for kernels and systems without it.
int OpenBeneathByWalk(int folder, const std::string& relative) {
  if (relative.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (relative.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  std::deque<std::string> names;
  PrependNames(relative, names);
  std::vector<File> passed;  // the folders below `folder` that lead to the current one
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    const int at = passed.empty() ? folder : passed.back().fd();
    if (name == ".") continue;
    if (name == "..") {
      if (passed.empty()) {
        errno = EXDEV;
        return -1;
      }
      passed.pop_back();
      continue;
    }
    struct stat st;
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) {  // as the kernel's own limit
        errno = ELOOP;
        return -1;
      }
      char text[PATH_MAX];
      const ssize_t length = ::readlinkat(at, name.c_str(), text, sizeof text);
      if (length < 0) return -1;
      if (length == 0 || static_cast<std::size_t>(length) == sizeof text) {
        errno = length == 0 ? ENOENT : ENAMETOOLONG;
        return -1;
      }
      if (text[0] == '/') {
        errno = EXDEV;
        return -1;
      }
      PrependNames(std::string_view(text, static_cast<std::size_t>(length)), names);
      continue;
    }
    if (names.empty()) {
      return RetryOnInterrupt([&] { return ::openat(at, name.c_str(), kTileFlags | O_NOFOLLOW); });
    }
    File next(RetryOnInterrupt([&] { return ::openat(at, name.c_str(), kPassFlags); }));
    if (!next.IsOpen()) return -1;
    passed.push_back(std::move(next));
  }
  // The path ends in a folder, which is no tile.
  errno = EISDIR;
  return -1;
}

}  // namespace

std::optional<FileStatus> StatusOf(const File& file) {
  struct stat st;
  if (!file.IsOpen() || ::fstat(file.fd(), &st) != 0) return std::nullopt;
  return StatusOfStat(st);
}

std::optional<FileStatus> StatusOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return StatusOfStat(st);
}

File OpenFolder(const std::string& path) {
  return File(
      RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

File OpenPlainReadBeneath(const File& folder, const std::string& relative, FileStatus& status) {
  if (!folder.IsOpen()) return File();
#if QUILT_HAVE_OPENAT2
  int fd = kernel::OpenBeneath(folder.fd(), relative, kTileFlags);
  if (fd < 0 && errno == ENOSYS) fd = OpenBeneathByWalk(folder.fd(), relative);
#else
  const int fd = OpenBeneathByWalk(folder.fd(), relative);
#endif
  File file(fd);
  struct stat st;
  if (!file.IsOpen() || ::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return File();
  status = StatusOfStat(st);
  return file;
}

std::optional<FileStatus> StatusOfName(const File& folder, const std::string& relative) {
  struct stat st;
  if (!folder.IsOpen() || ::fstatat(folder.fd(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return std::nullopt;
  return StatusOfStat(st);
}

std::int64_t SendFileBytes(int socket, const File& file, std::int64_t& offset, std::size_t n) {
#if QUILT_HAVE_SENDFILE
  return kernel::SendFile(socket, file.fd(), offset, n);
#else
  // Through a buffer: what the socket doesn't take is read again next time.
  char buffer[64 * 1024];
  const std::size_t ask = n < sizeof buffer ? n : sizeof buffer;
  const ssize_t got =
      RetryOnInterrupt([&] { return ::pread(file.fd(), buffer, ask, static_cast<off_t>(offset)); });
  if (got <= 0) return got;
#if defined(MSG_NOSIGNAL)
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;
#endif
  const ssize_t sent = RetryOnInterrupt(
      [&] { return ::send(socket, buffer, static_cast<std::size_t>(got), kFlags); });
  if (sent > 0) offset += sent;
  return sent;
#endif
}

}  // namespace quilt::platform
