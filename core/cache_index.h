// The compact cache's header and index as readers and writers meet them
// (byte map in core/cache_format.h and docs/compact-cache.md): what a header
// says, the index checks with their reasons, the index read through a
// caller's ReadAt and written through a caller's writer, and which entries a
// look-up finds. No I/O of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cache_format.h"
#include "core/read_at.h"

namespace quilt::core {

enum class HeaderState {
  kComplete,        // the magic, and an index offset behind the header
  kStopped,         // the magic and index offset 0: a new build stopped part-way
  kExtending,       // " qcf" and a mark in bytes 4 to 7: an extension stopped part-way
  kOffsetInHeader,  // the magic, and an index offset below 16 but not 0 (negative too)
  kForeign,         // no magic in the first 8 bytes
  kShort,           // fewer than 16 bytes
};

struct CacheHeader {
  HeaderState state = HeaderState::kShort;
  std::int64_t index_offset = 0;  // the field as written; 0 when kShort or kForeign
  std::uint32_t mark = 0;         // for kExtending: the journal's mark
};

// What the first bytes of a file say; `size` may be below the header's 16.
CacheHeader InspectCacheHeader(const std::byte* bytes, std::size_t size);
// The header of a file of `file_size` bytes; nothing when the read fails.
std::optional<CacheHeader> ReadCacheHeader(const ReadAt& read_at, std::int64_t file_size);

enum class IndexFault {
  kNone,
  kCountPastEnd,    // the count field doesn't lie inside the file
  kCountOutOfRoom,  // the count is negative or its entries don't fit the file
  kTooManyEntries,  // more entries than the caller can take
  kNegativeField,   // an entry holds a negative offset or size
  kUnreadable,      // a read failed
};

struct IndexCheck {
  IndexFault fault = IndexFault::kNone;
  std::int32_t count = 0;   // as the count field says, once it was read
  std::int64_t entry = -1;  // for kNegativeField: the entry's position in the file
  explicit operator bool() const { return fault == IndexFault::kNone; }
};

// Whether an entry may stand in an index: no negative offset or size.
inline bool EntryFieldsValid(const CacheEntry& entry) {
  return entry.Offset >= 0 && entry.Size >= 0;
}

// Reads the count at `index_offset` and checks it against the file: the
// count field and `count` whole entries lie inside it, and the count is at
// most `max_count`. Nothing is allocated.
IndexCheck CheckIndexCount(const ReadAt& read_at, std::int64_t index_offset, std::int64_t file_size,
                           std::int64_t max_count = std::numeric_limits<std::int32_t>::max());

enum class NegativeFields { kRefuse, kKeep };

// Appends the `count` entries behind the count at `index_offset` to
// `entries`, in file order, reading them in chunks. On a fault `entries` is
// left at its old size. kKeep takes entries with negative fields too (a
// reader that only serves tiles inside the file).
IndexCheck ReadIndexEntries(const ReadAt& read_at, std::int64_t index_offset, std::int32_t count,
                            std::vector<CacheEntry>& entries,
                            NegativeFields negative = NegativeFields::kRefuse);

// CheckIndexCount, then ReadIndexEntries.
IndexCheck ReadCacheIndex(const ReadAt& read_at, std::int64_t index_offset, std::int64_t file_size,
                          std::vector<CacheEntry>& entries,
                          NegativeFields negative = NegativeFields::kRefuse);

// A reason in words for a fault, for messages.
std::string DescribeIndexFault(const IndexCheck& check, std::int64_t index_offset,
                               std::int64_t file_size);
// The same for a header that is not kComplete; empty for kComplete.
std::string DescribeHeader(const CacheHeader& header, std::int64_t file_size);

// Writes the count and entry_at(0) .. entry_at(count - 1) in that order,
// through `write` in chunks. False as soon as `write` is.
using WriteBytes = std::function<bool(const std::byte* bytes, std::size_t size)>;
bool WriteCacheIndex(const WriteBytes& write, std::int32_t count,
                     const std::function<CacheEntry(std::size_t)>& entry_at);

// Bytes the index of `count` entries takes.
inline std::int64_t IndexBytes(std::int64_t count) { return kCountBytes + count * kEntryBytes; }

// The positions in `entries` (in index order) that a look-up finds, one per
// key: among equal keys the last in index order, as a reader puts a later
// entry in front of earlier ones of its key. In descending key order.
std::vector<std::size_t> VisibleEntries(std::span<const CacheEntry> entries);

}  // namespace quilt::core
