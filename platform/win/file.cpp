// Win32 file layer behind platform/file.h. Files open through CreateFileA;
// "without sharing" is share mode 0, which the system enforces for every
// other opener, in this process or another. The File keeps a C runtime
// descriptor over the handle, so its interface is the same as on POSIX.
#include "platform/file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#undef CreateDirectory  // the ANSI/wide macro, not our function

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "core/temporary_name.h"
#include "core/text.h"
#include "platform/buffered_copy.h"
#include "platform/faults.h"

namespace quilt::platform {
namespace {

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Owns a handle until it is given to a File.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (IsOpen()) ::CloseHandle(handle_);
  }
  Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID_HANDLE_VALUE; }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&&) = delete;
  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // A File that owns the handle from now on; closed on failure.
  File ToFile(bool read_only) {
    if (!IsOpen()) return File();
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle_),
                                     _O_BINARY | (read_only ? _O_RDONLY : 0));
    if (fd < 0) return File();
    handle_ = INVALID_HANDLE_VALUE;
    return File(fd);
  }

 private:
  HANDLE handle_;
};

// Keeps only files on a disk: a directory doesn't open at all without
// backup semantics, and a pipe, console or device is refused here.
Handle OpenPlainFile(const std::string& path, DWORD access, DWORD disposition, DWORD share = 0,
                     DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  Handle handle(::CreateFileA(path.c_str(), access, share, nullptr, disposition, flags, nullptr));
  if (!handle.IsOpen()) {
    // errno as the POSIX layer sets it: a held file is EWOULDBLOCK there.
    const DWORD error = ::GetLastError();
    errno = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ? EWOULDBLOCK
            : error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND  ? ENOENT
            : error == ERROR_ACCESS_DENIED                                    ? EACCES
                                                                              : EIO;
  } else if (::GetFileType(handle.get()) != FILE_TYPE_DISK) {
    return Handle(INVALID_HANDLE_VALUE);
  }
  return handle;
}

// errno for a failed write, as the POSIX layer reports it.
int ErrorNumber(DWORD error) {
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? ENOSPC : EIO;
}

// The largest count one ReadFile or WriteFile takes.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

}  // namespace

std::optional<std::size_t> File::Read(void* buffer, std::size_t n) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < n) {
    DWORD got = 0;
    const auto ask = static_cast<DWORD>(std::min(n - done, kMaxChunk));
    if (!::ReadFile(HandleOf(fd_), out + done, ask, &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    done += got;
  }
  return done;
}

bool File::ReadExact(void* buffer, std::size_t n) {
  const std::optional<std::size_t> got = Read(buffer, n);
  return got && *got == n;
}

bool File::ReadAt(void* buffer, std::size_t n, std::int64_t offset) const {
  if (offset < 0) return false;
  // A read at an offset moves a synchronous handle's position: put it back.
  const HANDLE handle = HandleOf(fd_);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  LARGE_INTEGER position;
  if (!::SetFilePointerEx(handle, zero, &position, FILE_CURRENT)) return false;
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < n) {
    OVERLAPPED at{};
    const auto from = static_cast<std::uint64_t>(offset) + done;
    at.Offset = static_cast<DWORD>(from);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    DWORD got = 0;
    const auto ask = static_cast<DWORD>(std::min(n - done, kMaxChunk));
    ok = ::ReadFile(handle, out + done, ask, &got, &at) && got > 0;
    done += got;
  }
  return ::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN) && ok;
}

bool File::WriteAll(const void* buffer, std::size_t n) {
  const auto* in = static_cast<const char*>(buffer);
  std::size_t done = 0;
  while (done < n) {
    std::size_t chunk = std::min(n - done, kMaxChunk);
    if (!faults::detail::Admit(chunk)) return false;
    DWORD put = 0;
    if (!::WriteFile(HandleOf(fd_), in + done, static_cast<DWORD>(chunk), &put, nullptr)) {
      errno = ErrorNumber(::GetLastError());
      return false;
    }
    if (put == 0) {
      errno = ENOSPC;  // a write that moves nothing can only mean no room
      return false;
    }
    done += put;
  }
  return true;
}

bool File::Seek(std::int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  return offset >= 0 && ::SetFilePointerEx(HandleOf(fd_), to, nullptr, FILE_BEGIN);
}

std::optional<std::int64_t> File::Size() const {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(HandleOf(fd_), &size)) return std::nullopt;
  return size.QuadPart;
}

bool File::Sync() {
  std::size_t none = 0;
  return faults::detail::Admit(none) && ::FlushFileBuffers(HandleOf(fd_)) != 0;
}

// Windows has no call that starts the writeback without waiting for it:
// everything is left to Sync.
void File::StartWriteback() {}

bool File::Truncate(std::int64_t size) {
  LARGE_INTEGER to;
  to.QuadPart = size;
  const HANDLE handle = HandleOf(fd_);
  LARGE_INTEGER position;
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  // SetEndOfFile cuts at the position: go there and come back.
  return size >= 0 && ::SetFilePointerEx(handle, zero, &position, FILE_CURRENT) &&
         ::SetFilePointerEx(handle, to, nullptr, FILE_BEGIN) && ::SetEndOfFile(handle) &&
         ::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
}

void File::Close() {
  if (fd_ >= 0) {
    ::_close(fd_);  // closes the handle too
    fd_ = -1;
  }
}

namespace {

// The read-only attribute, tested rather than left to the system: Wine
// running as root opens and replaces such a file for writing.
bool IsReadOnly(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// Whether an open handle is a link itself (opened with FILE_FLAG_OPEN_REPARSE_POINT)
// or a file of more than one name.
bool IsLinkOrShared(HANDLE handle, bool* link) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return true;
  *link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return *link || info.nNumberOfLinks != 1;
}

}  // namespace

File OpenExclusive(const std::string& path, Access access, Links links) {
  const bool read_only = access == Access::kRead;
  if (!read_only && IsReadOnly(path)) return File();
  const DWORD flags =
      FILE_ATTRIBUTE_NORMAL | (links == Links::kRefuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  Handle handle =
      OpenPlainFile(path, GENERIC_READ | (read_only ? 0 : GENERIC_WRITE), OPEN_EXISTING, 0, flags);
  bool link = false;
  if (handle.IsOpen() && links == Links::kRefuse && IsLinkOrShared(handle.get(), &link) && link) {
    errno = ELOOP;
    return File();
  }
  return handle.ToFile(read_only);
}

File OpenExclusiveRead(const std::string& path, std::int64_t& size) {
  File file = OpenExclusive(path, Access::kRead);
  const std::optional<std::int64_t> held = file.IsOpen() ? file.Size() : std::nullopt;
  if (!held) return File();
  size = *held;
  return file;
}

File OpenPlainRead(const std::string& path) {
  // Other readers may open it too; a writer may not while it is open.
  return OpenPlainFile(path, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ).ToFile(true);
}

File CreateExclusive(const std::string& path) {
  Handle made = OpenPlainFile(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  if (made.IsOpen() || ::GetLastError() != ERROR_FILE_EXISTS) return made.ToFile(false);
  // A file left there is emptied only when it is a plain one of one name,
  // opened as itself: a link is never followed. Emptied after the open:
  // CREATE_ALWAYS would also reset the file's attributes.
  Handle handle = OpenPlainFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  bool link = false;
  if (handle.IsOpen() && IsLinkOrShared(handle.get(), &link)) {
    errno = link ? ELOOP : EEXIST;
    return File();
  }
  if (!handle.IsOpen() || !::SetEndOfFile(handle.get())) return File();
  return handle.ToFile(false);
}

PathKind KindAt(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kNothing;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return PathKind::kLink;
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return PathKind::kOther;
  }
  const Handle handle(::CreateFileA(path.c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  bool link = false;
  return handle.IsOpen() && IsLinkOrShared(handle.get(), &link) ? PathKind::kSharedFile
                                                                : PathKind::kPlainFile;
}

namespace {

// The folder of `path`: "\\" and "/" both separate.
std::string FolderOf(const std::string& path) {
  const auto separator = path.find_last_of("\\/");
  return separator == std::string::npos ? "."
         : separator == 0               ? path.substr(0, 1)
                                        : path.substr(0, separator);
}

// A short name for the temporary file in `folder`, unique in this process
// and, by the process id, among processes.
std::string TemporaryName(const std::string& folder) {
  static std::atomic<unsigned> counter{0};
  return core::JoinPath(folder,
                        core::TemporaryFileName(::GetCurrentProcessId(),
                                                counter.fetch_add(1, std::memory_order_relaxed)));
}

}  // namespace

namespace {

// A new file of a hidden temporary name in `folder`, which a crash before it
// is moved leaves behind; not open when none could be made.
File CreateTemporaryIn(const std::string& folder, std::string& temp) {
  File file;
  for (int attempt = 0; attempt < 100 && !file.IsOpen(); ++attempt) {
    temp = TemporaryName(folder);
    file = OpenPlainFile(temp, GENERIC_READ | GENERIC_WRITE, CREATE_NEW).ToFile(false);
    if (!file.IsOpen() && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  return file;
}

}  // namespace

bool ReplaceFileAtomically(const std::string& path, std::span<const std::byte> bytes, Flush flush) {
  const std::string folder = FolderOf(path);
  // Windows has no unnamed files: the new contents go to a hidden name that
  // a crash may leave behind.
  std::string temp;
  File file = CreateTemporaryIn(folder, temp);
  if (!file.IsOpen()) return false;
  const bool written = file.WriteAll(bytes) && (flush == Flush::kUnsynced || file.Sync());
  file.Close();
  const DWORD how =
      MOVEFILE_REPLACE_EXISTING | (flush == Flush::kSynced ? MOVEFILE_WRITE_THROUGH : 0);
  if (!written || !::MoveFileExA(temp.c_str(), path.c_str(), how)) {
    ::DeleteFileA(temp.c_str());
    return false;
  }
  return true;
}

bool CreateFileWhole(const std::string& path, std::span<const std::byte> bytes, Flush flush) {
  const std::string folder = FolderOf(path);
  std::string temp;
  File file = CreateTemporaryIn(folder, temp);
  if (!file.IsOpen()) return false;
  const bool written = file.WriteAll(bytes) && (flush == Flush::kUnsynced || file.Sync());
  file.Close();
  // Without MOVEFILE_REPLACE_EXISTING the move fails where anything stands.
  const DWORD how = flush == Flush::kSynced ? MOVEFILE_WRITE_THROUGH : 0;
  if (written && ::MoveFileExA(temp.c_str(), path.c_str(), how)) return true;
  const DWORD error = written ? ::GetLastError() : ERROR_WRITE_FAULT;
  ::DeleteFileA(temp.c_str());
  errno = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? EEXIST : EIO;
  return false;
}

// No kernel copy between two handles here: through a buffer.
Copied CopyBytes(File& from, std::int64_t from_offset, File& to, std::int64_t n) {
  return CopyThroughBuffer(from, from_offset, to, n);
}

bool ResolveLink(const std::string& path, std::string& target) {
  std::error_code error;
  if (!std::filesystem::is_symlink(path, error)) {
    target = path;
    return true;
  }
  target = std::filesystem::canonical(path, error).string();
  return !error;
}

bool ReplaceUnlessHeld(const std::string& path, std::span<const std::byte> bytes, Flush flush) {
  // MoveFileEx refuses to replace a file that is open without delete sharing
  // (every open here); a read-only one is refused here.
  return !IsReadOnly(path) && ReplaceFileAtomically(path, bytes, flush);
}

bool FileExists(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CreateDirectory(const std::string& path) {
  return ::CreateDirectoryA(path.c_str(), nullptr) != 0;
}

bool RemoveFile(const std::string& path) { return ::DeleteFileA(path.c_str()) != 0; }

namespace {

// Whether process `pid` runs; a process that can't be looked at (another
// user's) counts as running.
bool Runs(DWORD pid) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool running = !::GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}

}  // namespace

bool ProcessRuns(std::uint32_t process) { return process == 0 || Runs(process); }

int RemoveStaleTemporaries(const std::string& folder) {
  int removed = 0;
  for (const DirectoryEntry& entry : ListDirectory(folder)) {
    const DWORD owner = core::TemporaryFileOwner(entry.name);
    if (owner == 0 || !entry.is_regular || owner == ::GetCurrentProcessId() || Runs(owner)) {
      continue;
    }
    if (RemoveFile(core::JoinPath(folder, entry.name))) ++removed;
  }
  return removed;
}

bool SyncFolderOf(const std::string& path) {
  // A folder opens only with backup semantics; flushing it needs write access.
  const Handle folder(::CreateFileA(FolderOf(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return folder.IsOpen() && ::FlushFileBuffers(folder.get()) != 0;
}

std::vector<DirectoryEntry> ListDirectory(const std::string& path) {
  std::vector<DirectoryEntry> entries;
  WIN32_FIND_DATAA found;
  const HANDLE search = ::FindFirstFileA(core::JoinPath(path, "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    DirectoryEntry entry;
    entry.name = found.cFileName;
    entry.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) |
                                           found.nFileSizeLow);
    entry.is_directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.is_regular = !entry.is_directory && (found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    entries.push_back(std::move(entry));
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
  return entries;
}

// The listing gives the sizes here at no cost.
std::vector<DirectoryEntry> ListDirectoryKinds(const std::string& path) {
  return ListDirectory(path);
}

void EachDirectoryEntry(const std::string& path,
                        const std::function<bool(const DirectoryEntry&)>& visit) {
  for (const DirectoryEntry& entry : ListDirectory(path))
    if (!visit(entry)) return;
}

}  // namespace quilt::platform
