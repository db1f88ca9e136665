// The file calls of the tile server: what it tells clients about a file,
// opening a tile without leaving the served folder, and sending a file's
// bytes to a socket. The server has no Windows build, so neither have these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/file.h"

namespace quilt::platform {

struct FileStatus {
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;  // since the epoch
  std::int64_t changed_ns = 0;   // of the status itself, since the epoch
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
};

std::optional<FileStatus> StatusOf(const File& file);
std::optional<FileStatus> StatusOf(const std::string& path);

// A folder opened to open files beneath it; closed on failure.
File OpenFolder(const std::string& path);

// Opens `relative` below `folder` for reading, resolved beneath it: no
// symbolic link, ".." or absolute path takes the open out of the folder (links
// that stay inside are followed). Never blocks; only plain files open, and
// `status` gets the file's. A closed File on any failure.
File OpenPlainReadBeneath(const File& folder, const std::string& relative, FileStatus& status);

// The status of the plain file that `relative` names below `folder`, a
// symbolic link at its last name not followed (the folders on the way are
// resolved as the system does); nothing when the name holds no plain file.
// One call, for telling whether a file opened earlier by that name still
// has it.
std::optional<FileStatus> StatusOfName(const File& folder, const std::string& relative);

// Sends up to n bytes of `file` from `offset` on to the connected socket
// `socket`, as far as it takes them without waiting, and advances `offset` by
// the count sent. Returns that count; 0 when the file ends at `offset`; -1
// with errno on a failure (EAGAIN or EWOULDBLOCK: the socket is full). A
// peer that has gone may raise SIGPIPE, as a write to it would.
std::int64_t SendFileBytes(int socket, const File& file, std::int64_t& offset, std::size_t n);

}  // namespace quilt::platform
