// The rollback journal of a compact cache extension, byte by byte
// (little-endian; docs/compact-cache.md, "Journal", has the map):
//   0  magic 20 71 63 6A 02 00 00 00
//   8  the old cache's header (16 bytes: its magic and index offset)
//  24  the old cache's size (64-bit, at least the index offset + 4)
//  32  fingerprint: FNV-1a of the old cache's bytes from
//      max(16, index offset - 4096) up to the index offset
//  40  index checksum: FNV-1a of the saved bytes
//  48  mark (32-bit): FNV-1a of bytes 8 to 47, folded to 32 bits, never 0;
//      the cache's header holds it in bytes 4 to 7 while the extension runs
//  52  four zero bytes
//  56  checksum: FNV-1a of bytes 0 to 55, then the saved bytes
//  64  the saved bytes: the old cache from its index offset to its end
// Also where the journal lies, and whether one matches a cache file. No I/O
// of its own: files are read through the caller's ReadAt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/read_at.h"

namespace quilt::core {

// " qcj", the format's number 2 and three zero bytes; a journal of the
// first format had four zero bytes there.
inline constexpr std::uint64_t kJournalMagic = 0x026A637120;
inline constexpr std::uint64_t kOldJournalMagic = 0x6A637120;
inline constexpr std::int64_t kJournalHeaderBytes = 64;
inline constexpr std::int64_t kFingerprintBytes = 4096;

// FNV-1a, 64 bits: enough to tell a torn or foreign journal from a whole one.
inline constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325u;
std::uint64_t Fnv1a(std::uint64_t hash, std::span<const std::byte> bytes);

// What a journal holds. The index checksum and the mark follow from the
// other fields (JournalMark).
struct JournalRecord {
  std::int64_t index_offset = 0;  // the old header's
  std::int64_t file_size = 0;
  std::uint64_t fingerprint = 0;
  std::vector<std::byte> tail;  // the saved bytes
};

// The mark of the cache state a record was taken of, which the extension
// writes into the cache's header: a stale or foreign journal has another.
std::uint32_t JournalMark(const JournalRecord& record);

// The 64-byte header of a record, its sums computed over the tail.
std::array<std::byte, kJournalHeaderBytes> EncodeJournalHeader(const JournalRecord& record);

enum class JournalFit {
  kMatches,     // the journal puts this cache back
  kUnreadable,  // the journal can't be read
  kOldFormat,   // a journal of the first format, which names no cache state
  kTorn,        // its magic, sizes or sums don't hold
  kUnsound,     // whole, but the bytes it would restore are no index that fits them
  kOtherCache,  // whole, but of another cache or another state of this one
};

// The fields of a header (the tail left empty), or why not: kOldFormat, or
// kTorn unless the magic holds, the old header is a complete one, and the
// sizes fit a journal of `journal_size` bytes (the tail is at least a count
// and the journal holds it in full and nothing more).
JournalFit DecodeJournalHeader(const std::byte* header, std::int64_t journal_size,
                               JournalRecord& record);

// The cache bytes the fingerprint of an old index offset covers.
struct ByteRange {
  std::int64_t offset = 0;
  std::int64_t size = 0;
};
ByteRange FingerprintRange(std::int64_t index_offset);
// The fingerprint of a cache whose old index lies at `index_offset`.
std::optional<std::uint64_t> Fingerprint(const ReadAt& cache, std::int64_t index_offset);

// Whether a journal of `journal_size` bytes matches a cache of `cache_size`
// bytes (docs/compact-cache.md, "Journal"): the cache's header carries the
// journal's mark, the journal is whole, what it restores is an index that
// fits the bytes it saved and the old size lies within the cache, and the
// fingerprint holds. `record` gets the journal when it matches. Everything a
// rollback writes is checked here, before it changes a byte.
JournalFit CheckJournal(const ReadAt& journal, std::int64_t journal_size, const ReadAt& cache,
                        std::int64_t cache_size, JournalRecord& record);

// Why a journal was not applied, in words that follow "the journal was
// not applied: ", for messages.
std::string DescribeJournalFit(JournalFit fit);

// The journal lies beside the file a cache path names, under its name and
// "-journal". `resolve_link(path, target)` gives the file a symbolic link
// names (platform::ResolveLink); when it fails the path is taken as it is.
using ResolveLinkFn = std::function<bool(const std::string& path, std::string& target)>;
std::string JournalPathOf(const std::string& cache_path, const ResolveLinkFn& resolve_link);

}  // namespace quilt::core
