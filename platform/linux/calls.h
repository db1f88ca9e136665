// The Linux calls the POSIX layer uses where configure found them. Each is
// declared only when its QUILT_HAVE_ macro is 1; the caller keeps a portable
// path for builds without it, and for kernels that refuse the call at run
// time. All retry on EINTR and report failures through errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quilt::platform::kernel {

#if QUILT_HAVE_SYNC_FILE_RANGE
// Starts writing the file's dirty pages to the medium without waiting.
void StartWriteback(int fd);
#endif

#if QUILT_HAVE_COPY_FILE_RANGE
// Moves up to n bytes from `from` (at *from_offset, which advances, or at its
// position when from_offset is null) to `to` at its position, inside the
// kernel: the count moved, 0 at the source's end, -1 on failure.
std::int64_t CopyFileRange(int from, std::int64_t* from_offset, int to, std::size_t n);
#endif

#if QUILT_HAVE_O_TMPFILE
// A file without a name in `folder`, open for reading and writing; -1 where
// the kernel or the file system has no such files.
int OpenUnnamed(const std::string& folder);
// Gives the unnamed file `fd` the name `path` (through /proc/self/fd).
bool LinkUnnamed(int fd, const std::string& path);
#endif

#if QUILT_HAVE_OPENAT2
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS: opens `relative`
// below `folder` without ever leaving it. -1 on failure; errno ENOSYS on a
// kernel without openat2 (before 5.6).
int OpenBeneath(int folder, const std::string& relative, int flags);
#endif

#if QUILT_HAVE_SENDFILE
// Sends up to n bytes of `file` from `offset` (which advances) to `socket`
// from the page cache: the count sent, 0 at the file's end, -1 on failure.
std::int64_t SendFile(int socket, int file, std::int64_t& offset, std::size_t n);
#endif

}  // namespace quilt::platform::kernel
