// File layer: owned descriptors, exclusive opening, listings and atomic
// replacement. Every call retries on EINTR and never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quilt::platform {

// An owned file descriptor; closed when the object goes.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File() { Close(); }
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Reads until n bytes or the end of the file: the count read; nothing on
  // an error.
  std::optional<std::size_t> Read(void* buffer, std::size_t n);
  // True only when exactly n bytes were read.
  bool ReadExact(void* buffer, std::size_t n);
  // Reads exactly n bytes at a byte offset without moving the file's
  // position, so readers of one descriptor don't disturb each other.
  bool ReadAt(void* buffer, std::size_t n, std::int64_t offset) const;
  // Writes all n bytes, looping over partial writes. On failure errno tells
  // why (ENOSPC for a full disk).
  bool WriteAll(const void* buffer, std::size_t n);
  bool WriteAll(std::span<const std::byte> bytes) { return WriteAll(bytes.data(), bytes.size()); }
  // Positions at a byte offset from the start.
  bool Seek(std::int64_t offset);
  // Size in bytes.
  std::optional<std::int64_t> Size() const;
  // Flushes data and metadata to the medium.
  bool Sync();
  // Cuts or extends the file to `size` bytes.
  bool Truncate(std::int64_t size);
  // Starts writing what the file holds in memory to the medium, without
  // waiting, so that a later Sync has less left to wait for. Only a hint:
  // where the system can't start it alone, everything is left to Sync.
  void StartWriteback();
  void Close();

 private:
  int fd_ = -1;
};

// Copies exactly n bytes from `from` (at `from_offset`, or at its position
// when that is negative, which then advances) to `to` at its position, which
// advances by n. Where the system can move the bytes itself, more than
// 64 KiB never pass through a user-space buffer; a smaller copy, and any
// elsewhere, goes through one. Each copy the
// system makes counts as a write for the fault layer. On a failure `to`
// may hold a part, and errno says why; kReadFailed when `from` ended early
// or can't be read, kWriteFailed when `to` can't take the bytes.
enum class Copied { kAll, kReadFailed, kWriteFailed };
Copied CopyBytes(File& from, std::int64_t from_offset, File& to, std::int64_t n);

enum class Access { kRead, kReadWrite };
// Whether an open goes through a symbolic link at the path itself.
enum class Links { kFollow, kRefuse };

// Opens an existing file "without sharing": the open holds an exclusive,
// non-blocking flock, so a second opener in this process or another fails
// until this one closes. Only plain files open: a directory, pipe or device
// at the path fails at once; with Links::kRefuse a symbolic link does too
// (errno ELOOP). For kReadWrite, a file with no write permission bits
// counts as read-only even for root. Returns a closed File on any failure.
File OpenExclusive(const std::string& path, Access access, Links links = Links::kFollow);

// OpenExclusive for reading (links followed), with the file's size as it
// was opened: one status call fewer than asking the File.
File OpenExclusiveRead(const std::string& path, std::int64_t& size);

// Opens an existing plain file for reading, shared with other openers. The
// open never blocks: a pipe, device or directory at the path fails at once.
File OpenPlainRead(const std::string& path);

// Creates a file, without sharing, or empties a plain file left there. It
// never writes through what stands at the path: a symbolic link (even one
// that names nothing) fails with errno ELOOP, and a directory, pipe, device,
// or a file of more than one name (a hard link) fails with EEXIST. An
// existing file is emptied only once its lock is held, so a file held
// elsewhere is left exactly as it was. Every journal, partial and new file
// the library and the tool write starts here or in ReplaceFileAtomically.
File CreateExclusive(const std::string& path);

// What stands at a path itself, a symbolic link not followed.
enum class PathKind {
  kNothing,
  kPlainFile,   // a plain file of one name
  kSharedFile,  // a plain file of more than one name (hard links)
  kLink,        // a symbolic link, whether or not it names anything
  kOther,       // a directory, pipe, device or socket
};
PathKind KindAt(const std::string& path);
// Words for what stands at a path that a writer refused.
inline const char* RefusedBecause(PathKind kind) {
  return kind == PathKind::kLink         ? "is a symbolic link, which is not written through"
         : kind == PathKind::kSharedFile ? "has more than one name, and is not written over"
                                         : "is not a plain file, and is not written over";
}

// Writes `bytes` to a new file beside `path` and renames it over `path` only
// when all of it was written and flushed, so `path` holds either its old
// contents or the new ones, never a part. The new file has no name while it
// is written, where the file system allows, so a process that dies midway
// leaves nothing behind. False, with nothing left behind,
// on any failure. kUnsynced skips the flush to the medium: other processes
// still never see a part, but a machine crash may lose the new contents.
enum class Flush { kSynced, kUnsynced };
bool ReplaceFileAtomically(const std::string& path, std::span<const std::byte> bytes,
                           Flush flush = Flush::kSynced);

// Writes `bytes` to a new file that appears at `path` whole or not at all,
// as ReplaceFileAtomically does, but never in the place of anything: false
// with errno EEXIST when something (a file, a link, a folder) stands at
// `path`, which is left as it was. False, with nothing left behind, on any
// other failure.
bool CreateFileWhole(const std::string& path, std::span<const std::byte> bytes,
                     Flush flush = Flush::kSynced);

// The path of the file that `path` names: the canonical path when `path` is
// a symbolic link, else `path` itself. False when a link can't be resolved.
bool ResolveLink(const std::string& path, std::string& target);

// ReplaceFileAtomically, but only while no other opener holds `path` and it
// is writable (an absent file is created); otherwise false, with `path` left
// as it was. Where the system refuses to rename over a file that is held or
// read-only, that refusal is the check.
bool ReplaceUnlessHeld(const std::string& path, std::span<const std::byte> bytes, Flush flush);

// A regular file or anything else that is not a directory.
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// Creates one directory level; the parent must exist.
bool CreateDirectory(const std::string& path);
// Removes a file (not a directory).
bool RemoveFile(const std::string& path);
// Removes from `folder` the temporary files of ReplaceFileAtomically whose
// process no longer runs (it died between naming a new file and renaming it
// into place). Returns how many were removed.
int RemoveStaleTemporaries(const std::string& folder);
// Whether a process of that id runs (under any user); true for 0, which
// names no process that can be told dead.
bool ProcessRuns(std::uint32_t process);
// Flushes the folder that holds `path`, so that a file created or removed
// there stays created or removed after a machine crash.
bool SyncFolderOf(const std::string& path);

struct DirectoryEntry {
  std::string name;
  std::int64_t size = 0;
  bool is_directory = false;
  bool is_regular = false;  // a plain file (after links), not a device, pipe or socket
};

// Every entry of a directory, "." and ".." included, in the order the
// system lists them. Empty when the directory can't be read.
std::vector<DirectoryEntry> ListDirectory(const std::string& path);
// As ListDirectory, but a size may be left 0 where the listing itself tells
// the kind (a plain file, a folder), which spares a status call per entry; a
// link's kind is still that of what it names.
std::vector<DirectoryEntry> ListDirectoryKinds(const std::string& path);
// Each entry ListDirectoryKinds gives, handed to `visit` as it is read, so
// that a folder of a million files needs no list; stops when `visit` returns
// false.
void EachDirectoryEntry(const std::string& path,
                        const std::function<bool(const DirectoryEntry&)>& visit);

}  // namespace quilt::platform
