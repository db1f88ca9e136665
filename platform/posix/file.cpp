// The file layer on POSIX systems. flock is the one call beyond POSIX;
// where configure found a Linux call that does a step better
// (platform/linux/calls.h), that step takes it, and the portable code stays
// for builds without it and for kernels or file systems that refuse it.
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/temporary_name.h"
#include "core/text.h"
#include "platform/buffered_copy.h"
#include "platform/faults.h"
#include "platform/linux/calls.h"
#include "platform/posix/retry.h"

namespace quilt::platform {
namespace {

using posix::RetryOnInterrupt;

bool LockExclusive(int fd) {
  return RetryOnInterrupt([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0;
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// For the fault layer's recording: the canonical path of an open file, and
// of a name in a folder (which may name nothing yet, or nothing any more).
std::string CanonicalOf(int fd) {
  std::string link = "/proc/self/fd/";
  core::AppendDecimal(link, fd);
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::string CanonicalOf(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> folder(::realpath(FolderOf(path).c_str(), nullptr),
                                                &std::free);
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder ? std::string(folder.get()) + (folder.get()[1] != '\0' ? "/" : "") + name : path;
}

void Record(faults::Step::Kind kind, std::string path, std::int64_t offset = 0,
            std::string bytes = {}) {
  faults::detail::Record(faults::Step{kind, std::move(path), offset, std::move(bytes)});
}

}  // namespace

std::optional<std::size_t> File::Read(void* buffer, std::size_t n) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = RetryOnInterrupt([&] { return ::read(fd_, out + done, n - done); });
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

bool File::ReadExact(void* buffer, std::size_t n) { return Read(buffer, n) == n; }

bool File::ReadAt(void* buffer, std::size_t n, std::int64_t offset) const {
  if (offset < 0) return false;
  auto* out = static_cast<char*>(buffer);
  while (n > 0) {
    const ssize_t got =
        RetryOnInterrupt([&] { return ::pread(fd_, out, n, static_cast<off_t>(offset)); });
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

bool File::WriteAll(const void* buffer, std::size_t n) {
  const auto* in = static_cast<const char*>(buffer);
  std::size_t done = 0;
  while (done < n) {
    std::size_t chunk = n - done;
    if (!faults::detail::Admit(chunk)) return false;
    const off_t at = faults::detail::Recording() ? ::lseek(fd_, 0, SEEK_CUR) : 0;
    ssize_t put = RetryOnInterrupt([&] { return ::write(fd_, in + done, chunk); });
    if (put < 0) return false;
    if (put > 0 && faults::detail::Recording()) {
      Record(faults::Step::Kind::kWrite, CanonicalOf(fd_), at,
             std::string(in + done, static_cast<std::size_t>(put)));
    }
    if (put == 0) {
      errno = ENOSPC;  // a write that moves nothing can only mean no room
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

bool File::Seek(std::int64_t offset) {
  return offset >= 0 &&
         ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

std::optional<std::int64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return st.st_size;
}

void File::StartWriteback() {
#if QUILT_HAVE_SYNC_FILE_RANGE
  if (fd_ >= 0) kernel::StartWriteback(fd_);
#endif
  // Without it nothing: POSIX has no call that starts the writeback without
  // waiting for it (fdatasync waits), and Sync does everything later anyway.
}

bool File::Sync() {
  std::size_t none = 0;
  if (!faults::detail::Admit(none) || RetryOnInterrupt([&] { return ::fsync(fd_); }) != 0) {
    return false;
  }
  if (faults::detail::Recording()) {
    struct stat st;
    const bool folder = ::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode);
    Record(folder ? faults::Step::Kind::kFlushFolder : faults::Step::Kind::kFlush,
           CanonicalOf(fd_));
  }
  return true;
}

bool File::Truncate(std::int64_t size) {
  if (size < 0 ||
      RetryOnInterrupt([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); }) != 0) {
    return false;
  }
  if (faults::detail::Recording()) Record(faults::Step::Kind::kCut, CanonicalOf(fd_), size);
  return true;
}

void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);  // not retried: the descriptor is gone either way
    fd_ = -1;
  }
}

namespace {

// Opens without blocking, so that a pipe or device at the path can't hang the
// call, and keeps only plain files. Reading a plain file never blocks on the
// flag, so a reader keeps it (two calls fewer per tile a pack reads); a
// writer is made blocking again.
File OpenUnlocked(const std::string& path, int flags, mode_t mode = 0,
                  struct stat* seen = nullptr) {
  File file(
      RetryOnInterrupt([&] { return ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode); }));
  struct stat own;
  struct stat& st = seen != nullptr ? *seen : own;
  if (!file.IsOpen() || ::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return File();
  if ((flags & O_ACCMODE) == O_RDONLY) return file;
  const int status = ::fcntl(file.fd(), F_GETFL);
  if (status < 0 || ::fcntl(file.fd(), F_SETFL, status & ~O_NONBLOCK) != 0) return File();
  return file;
}

File OpenPlainFile(const std::string& path, int flags, mode_t mode = 0,
                   struct stat* seen = nullptr) {
  File file = OpenUnlocked(path, flags, mode, seen);
  if (!file.IsOpen() || !LockExclusive(file.fd())) return File();
  return file;
}

}  // namespace

File OpenPlainRead(const std::string& path) { return OpenUnlocked(path, O_RDONLY); }

File OpenExclusiveRead(const std::string& path, std::int64_t& size) {
  struct stat st;
  File file = OpenPlainFile(path, O_RDONLY, 0, &st);
  if (file.IsOpen()) size = st.st_size;
  return file;
}

File OpenExclusive(const std::string& path, Access access, Links links) {
  File file = OpenPlainFile(path, (access == Access::kRead ? O_RDONLY : O_RDWR) |
                                      (links == Links::kRefuse ? O_NOFOLLOW : 0));
  if (!file.IsOpen()) return file;
  // A file without any write permission is read-only for every user, root
  // included, as a read-only attribute would be.
  struct stat st;
  if (access == Access::kReadWrite && (::fstat(file.fd(), &st) != 0 || (st.st_mode & 0222) == 0)) {
    return File();
  }
  return file;
}

File CreateExclusive(const std::string& path) {
  // A second round when what stood there went between the two looks.
  for (int attempt = 0; attempt < 2; ++attempt) {
    File made = OpenPlainFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (made.IsOpen() && faults::detail::Recording()) {
      Record(faults::Step::Kind::kCreate, CanonicalOf(path));
    }
    if (made.IsOpen() || errno != EEXIST) return made;
    struct stat seen;
    if (::lstat(path.c_str(), &seen) != 0) {
      if (errno == ENOENT) continue;
      return File();
    }
    if (!S_ISREG(seen.st_mode) || seen.st_nlink != 1) {
      errno = S_ISLNK(seen.st_mode) ? ELOOP : EEXIST;
      return File();
    }
    // The file looked at is the one opened: nothing took its place since.
    File file = OpenPlainFile(path, O_RDWR | O_NOFOLLOW);
    struct stat held;
    if (!file.IsOpen() || ::fstat(file.fd(), &held) != 0 || held.st_ino != seen.st_ino ||
        held.st_dev != seen.st_dev || held.st_nlink != 1) {
      if (file.IsOpen()) errno = EEXIST;
      return File();
    }
    if (!file.Truncate(0)) return File();
    return file;
  }
  errno = EEXIST;
  return File();
}

PathKind KindAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return PathKind::kNothing;
  if (S_ISLNK(st.st_mode)) return PathKind::kLink;
  if (!S_ISREG(st.st_mode)) return PathKind::kOther;
  return st.st_nlink == 1 ? PathKind::kPlainFile : PathKind::kSharedFile;
}

namespace {

// A short name for the temporary file in `folder`, unique in this process
// and, by the process id, among processes. Short, so that a long target name
// can't push it past the system's name length limit.
std::string TemporaryName(const std::string& folder) {
  static std::atomic<unsigned> counter{0};
  std::string temp = folder;
  temp += '/';
  temp += core::TemporaryFileName(static_cast<std::uint32_t>(::getpid()),
                                  counter.fetch_add(1, std::memory_order_relaxed));
  return temp;
}

bool WriteContents(File& file, const std::string& path, std::span<const std::byte> bytes,
                   Flush flush) {
  // The new file takes the place of the old one, permissions included.
  struct stat old;
  if (::stat(path.c_str(), &old) == 0) ::fchmod(file.fd(), old.st_mode & 07777);
  return file.WriteAll(bytes) && (flush == Flush::kUnsynced || file.Sync());
}

#if QUILT_HAVE_O_TMPFILE
// Gives the unnamed file a temporary name and renames that over `path`.
bool LinkAndRename(const File& file, const std::string& folder, const std::string& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = TemporaryName(folder);
    if (!kernel::LinkUnnamed(file.fd(), temp)) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (::rename(temp.c_str(), path.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
  }
  return false;
}
#endif

}  // namespace

namespace {

// A new file of a temporary name in `folder`, which a process that dies
// before it is renamed leaves behind (for RemoveStaleTemporaries); not open
// when none could be made.
File CreateTemporaryIn(const std::string& folder, std::string& temp) {
  File file;
  for (int attempt = 0; attempt < 100 && !file.IsOpen(); ++attempt) {
    temp = TemporaryName(folder);
    file = File(RetryOnInterrupt(
        [&] { return ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }));
    if (!file.IsOpen() && errno != EEXIST) break;
  }
  return file;
}

}  // namespace

bool ReplaceFileAtomically(const std::string& path, std::span<const std::byte> bytes, Flush flush) {
  const std::string folder = FolderOf(path);

#if QUILT_HAVE_O_TMPFILE
  // An unnamed file first: a process that dies while writing leaves nothing.
  File unnamed(kernel::OpenUnnamed(folder));
  if (unnamed.IsOpen()) {
    if (!WriteContents(unnamed, path, bytes, flush)) return false;
    if (LinkAndRename(unnamed, folder, path)) return true;
    // No /proc, or no linking on this file system: fall back to a named file.
  }
#endif
  // A named file, which a process that dies midway leaves behind.
  std::string temp;
  File file = CreateTemporaryIn(folder, temp);
  if (!file.IsOpen()) return false;
  const bool written = WriteContents(file, path, bytes, flush);
  file.Close();
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool CreateFileWhole(const std::string& path, std::span<const std::byte> bytes, Flush flush) {
  const std::string folder = FolderOf(path);
  const auto written = [&](File& file) {
    return file.WriteAll(bytes) && (flush == Flush::kUnsynced || file.Sync());
  };
#if QUILT_HAVE_O_TMPFILE
  // Linked straight to its name, which fails where anything stands there.
  File unnamed(kernel::OpenUnnamed(folder));
  if (unnamed.IsOpen()) {
    if (!written(unnamed)) return false;
    if (kernel::LinkUnnamed(unnamed.fd(), path)) return true;
    if (errno == EEXIST) return false;
    // No /proc, or no linking on this file system: a named file instead.
  }
#endif
  std::string temp;
  File file = CreateTemporaryIn(folder, temp);
  if (!file.IsOpen()) return false;
  const bool done = written(file);
  file.Close();
  // A second name, which fails where anything stands; then the first goes.
  const bool linked = done && ::link(temp.c_str(), path.c_str()) == 0;
  const int error = errno;
  ::unlink(temp.c_str());
  errno = error;
  return linked;
}

constexpr std::int64_t kSmallCopyBytes = 64 * 1024;

Copied CopyBytes(File& from, std::int64_t from_offset, File& to, std::int64_t n) {
#if QUILT_HAVE_COPY_FILE_RANGE
  // A tile's worth costs the kernel's splice more than a read and a write.
  if (n <= kSmallCopyBytes) return CopyThroughBuffer(from, from_offset, to, n);
  std::int64_t* const at = from_offset >= 0 ? &from_offset : nullptr;
  while (n > 0) {
    std::size_t chunk = static_cast<std::size_t>(n);
    if (!faults::detail::Admit(chunk)) return Copied::kWriteFailed;
    if (chunk == 0) {
      errno = ENOSPC;  // as a write that moves nothing
      return Copied::kWriteFailed;
    }
    const faults::detail::ReadVerdict verdict = faults::detail::AdmitRead(chunk);
    if (verdict == faults::detail::ReadVerdict::kFail) return Copied::kReadFailed;
    const off_t to_at = faults::detail::Recording() ? ::lseek(to.fd(), 0, SEEK_CUR) : 0;
    const std::int64_t moved = kernel::CopyFileRange(from.fd(), at, to.fd(), chunk);
    if (moved > 0) {
      n -= moved;
      if (faults::detail::Recording()) {
        // What the kernel moved, read back for the recording.
        std::string bytes(static_cast<std::size_t>(moved), '\0');
        if (to.ReadAt(bytes.data(), bytes.size(), to_at)) {
          Record(faults::Step::Kind::kWrite, CanonicalOf(to.fd()), to_at, std::move(bytes));
        }
      }
      // An injected shrink: the source ends here.
      if (verdict == faults::detail::ReadVerdict::kEndAfter) return Copied::kReadFailed;
      continue;
    }
    if (moved == 0) return Copied::kReadFailed;  // the source ended early
    // Another file system on each side (before Linux 5.3), or none that can:
    // through a buffer from here on.
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
    // Either side may have failed: the source tells by whether it still reads.
    const int error = errno;
    const off_t source =
        at != nullptr ? static_cast<off_t>(from_offset) : ::lseek(from.fd(), 0, SEEK_CUR);
    char probe;
    const bool readable = source >= 0 && ::pread(from.fd(), &probe, 1, source) == 1;
    errno = error;
    return readable ? Copied::kWriteFailed : Copied::kReadFailed;
  }
#endif
  return CopyThroughBuffer(from, from_offset, to, n);
}

bool ResolveLink(const std::string& path, std::string& target) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    target = path;
    return true;
  }
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (resolved == nullptr) return false;
  target = resolved.get();
  return true;
}

bool ReplaceUnlessHeld(const std::string& path, std::span<const std::byte> bytes, Flush flush) {
  // rename() ignores locks: the old file's lock is held across it.
  const File current = OpenExclusive(path, Access::kReadWrite);
  if (!current.IsOpen() && FileExists(path)) return false;
  return ReplaceFileAtomically(path, bytes, flush);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

bool RemoveFile(const std::string& path) {
  const std::string canonical = faults::detail::Recording() ? CanonicalOf(path) : std::string();
  if (::unlink(path.c_str()) != 0) return false;
  if (!canonical.empty()) Record(faults::Step::Kind::kRemove, canonical);
  return true;
}

bool ProcessRuns(std::uint32_t process) {
  if (process == 0 || process > 0x7fffffffu) return true;
  // EPERM: the process lives, under another user.
  return ::kill(static_cast<pid_t>(process), 0) == 0 || errno != ESRCH;
}

int RemoveStaleTemporaries(const std::string& folder) {
  int removed = 0;
  for (const DirectoryEntry& entry : ListDirectory(folder)) {
    const std::uint32_t owner = core::TemporaryFileOwner(entry.name);
    if (owner == 0 || !entry.is_regular || owner == static_cast<std::uint32_t>(::getpid()) ||
        ProcessRuns(owner)) {
      continue;
    }
    if (RemoveFile(core::JoinPath(folder, entry.name))) ++removed;
  }
  return removed;
}

bool SyncFolderOf(const std::string& path) {
  File folder(RetryOnInterrupt(
      [&] { return ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  return folder.IsOpen() && folder.Sync();
}

namespace {

void Each(const std::string& path, bool sizes,
          const std::function<bool(const DirectoryEntry&)>& visit) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir.get());
  DirectoryEntry entry;
  while (const dirent* item = ::readdir(dir.get())) {
    entry.name = item->d_name;
    entry.size = 0;
    entry.is_directory = entry.is_regular = false;
#if defined(DT_REG) && defined(DT_DIR)
    if (!sizes && (item->d_type == DT_REG || item->d_type == DT_DIR)) {
      entry.is_regular = item->d_type == DT_REG;
      entry.is_directory = item->d_type == DT_DIR;
      if (!visit(entry)) return;
      continue;
    }
#endif
    struct stat st;
    if (::fstatat(dir_fd, item->d_name, &st, 0) == 0) {
      entry.size = st.st_size;
      entry.is_directory = S_ISDIR(st.st_mode);
      entry.is_regular = S_ISREG(st.st_mode);
    }
    if (!visit(entry)) return;
  }
}

std::vector<DirectoryEntry> List(const std::string& path, bool sizes) {
  std::vector<DirectoryEntry> entries;
  Each(path, sizes, [&](const DirectoryEntry& entry) {
    entries.push_back(entry);
    return true;
  });
  return entries;
}

}  // namespace

std::vector<DirectoryEntry> ListDirectory(const std::string& path) { return List(path, true); }

std::vector<DirectoryEntry> ListDirectoryKinds(const std::string& path) {
  return List(path, false);
}

void EachDirectoryEntry(const std::string& path,
                        const std::function<bool(const DirectoryEntry&)>& visit) {
  Each(path, false, visit);
}

}  // namespace quilt::platform
