/*
 * Moves n bytes from one File to another in chunks of at most 1 MiB, asking the fault layer before
 * each read, so that a test can fail that read or end the source early.
 */
#include "platform/buffered_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>

#include "platform/faults.h"

namespace quilt::platform {

Copied CopyThroughBuffer(File& from, std::int64_t from_offset, File& to, std::int64_t n) {
  if (n < 0) {
    errno = EINVAL;
    return Copied::kReadFailed;
  }
  constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
  // No larger than the copy, and not cleared: every byte is read before use.
  std::unique_ptr<char[]> buffer;
  if (n > 0)
    buffer = std::make_unique_for_overwrite<char[]>(
        static_cast<std::size_t>(std::min<std::int64_t>(n, kBufferBytes)));
  std::int64_t offset = from_offset;
  // For n = 2.5 MiB the chunks are 1, 1 and 0.5 MiB; n = 0 skips the loop and gives kAll with no
  // buffer made.
  while (n > 0) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(n, kBufferBytes));
    const faults::detail::ReadVerdict verdict = faults::detail::AdmitRead(chunk);
    if (verdict == faults::detail::ReadVerdict::kFail) return Copied::kReadFailed;
    const bool read = from_offset >= 0 ? from.ReadAt(buffer.get(), chunk, offset)
                                       : from.ReadExact(buffer.get(), chunk);
    if (!read) return Copied::kReadFailed;
    if (!to.WriteAll(buffer.get(), chunk)) return Copied::kWriteFailed;
    // Tested only after the write, so the halved chunk still reaches `to`, as from a source that
    // shrank midway.
    if (verdict == faults::detail::ReadVerdict::kEndAfter) return Copied::kReadFailed;
    offset += static_cast<std::int64_t>(chunk);
    n -= static_cast<std::int64_t>(chunk);
  }
  return Copied::kAll;
}

}  // namespace quilt::platform
