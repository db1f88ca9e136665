// The rollback journal of a compact cache extension, byte by byte
// (little-endian; docs/compact-cache.md, "Journal", has the map):
//   0  magic 20 71 63 6A 00 00 00 00
//   8  the old cache's index offset (64-bit, at least 16)
//  16  the old cache's size (64-bit, at least the index offset + 4)
//  24  fingerprint: FNV-1a of the old cache's bytes from
//      max(16, index offset - 4096) up to the index offset
//  32  checksum: FNV-1a of bytes 0 to 31, then the saved bytes
//  40  the saved bytes: the old cache from its index offset to its end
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

// " qcj" and four zero bytes.
inline constexpr std::uint64_t kJournalMagic = 0x6A637120;
inline constexpr std::int64_t kJournalHeaderBytes = 40;
inline constexpr std::int64_t kFingerprintBytes = 4096;

// FNV-1a, 64 bits: enough to tell a torn or foreign journal from a whole one.
inline constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325u;
std::uint64_t Fnv1a(std::uint64_t hash, std::span<const std::byte> bytes);

// What a journal holds.
struct JournalRecord {
  std::int64_t index_offset = 0;
  std::int64_t file_size = 0;
  std::uint64_t fingerprint = 0;
  std::vector<std::byte> tail;  // the saved bytes
};

// The 40-byte header of a record, its checksum computed over the tail.
std::array<std::byte, kJournalHeaderBytes> EncodeJournalHeader(const JournalRecord& record);

// The fields of a header (the tail left empty), or nothing unless the magic
// holds and the sizes fit a journal of `journal_size` bytes: the tail is at
// least a count and the journal holds it in full and nothing more.
std::optional<JournalRecord> DecodeJournalHeader(const std::byte* header,
                                                 std::int64_t journal_size);

// The cache bytes the fingerprint of an old index offset covers.
struct ByteRange {
  std::int64_t offset = 0;
  std::int64_t size = 0;
};
ByteRange FingerprintRange(std::int64_t index_offset);
// The fingerprint of a cache whose old index lies at `index_offset`.
std::optional<std::uint64_t> Fingerprint(const ReadAt& cache, std::int64_t index_offset);

enum class JournalFit {
  kMatches,     // the journal puts this cache back
  kUnreadable,  // the journal can't be read
  kTorn,        // its magic, sizes or checksum don't hold
  kOtherCache,  // whole, but of another file (the cache is shorter, or the fingerprint differs)
};

// Whether a journal of `journal_size` bytes matches a cache of `cache_size`
// bytes whose header says index offset 0 (docs/compact-cache.md, "Journal");
// `record` gets the journal when it matches.
JournalFit CheckJournal(const ReadAt& journal, std::int64_t journal_size, const ReadAt& cache,
                        std::int64_t cache_size, JournalRecord& record);

// The journal lies beside the file a cache path names, under its name and
// "-journal". `resolve_link(path, target)` gives the file a symbolic link
// names (platform::ResolveLink); when it fails the path is taken as it is.
using ResolveLinkFn = std::function<bool(const std::string& path, std::string& target)>;
std::string JournalPathOf(const std::string& cache_path, const ResolveLinkFn& resolve_link);

}  // namespace quilt::core
