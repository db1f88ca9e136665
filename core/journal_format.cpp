/*
 * Encodes the journal record of an old cache index and decides whether a journal belongs to a
 * given cache. IdentityOf lays out what names the old state, MarkOf hashes that into the 32-bit
 * mark, and EncodeJournalHeader adds the mark and a checksum. CheckJournal goes the other way: it
 * decodes the header, compares its mark with the cache's, loads the saved bytes and encodes the
 * header again to compare. The caller's record is replaced only once all tests have passed.
 */
#include "core/journal_format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "core/cache_format.h"
#include "core/cache_index.h"
#include "core/little_endian.h"

namespace quilt::core {
namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001b3u;
// Bytes 8 to 47: what names the cache state the journal was taken of.
constexpr std::size_t kIdentityFrom = 8;
constexpr std::size_t kIdentityTo = 48;

std::uint64_t IndexChecksum(std::span<const std::byte> tail) { return Fnv1a(kFnvOffset, tail); }

// Bytes 0 to 47 of a record's header.
std::array<std::byte, kJournalHeaderBytes> IdentityOf(const JournalRecord& record) {
  std::array<std::byte, kJournalHeaderBytes> header{};
  StoreLittleEndian(header.data(), kJournalMagic, 8);
  EncodeCacheHeader(header.data() + 8, record.index_offset);
  StoreLittleEndian(header.data() + 24, static_cast<std::uint64_t>(record.file_size), 8);
  StoreLittleEndian(header.data() + 32, record.fingerprint, 8);
  StoreLittleEndian(header.data() + 40, IndexChecksum(record.tail), 8);
  return header;
}

std::uint32_t MarkOf(const std::byte* header) {
  const std::uint64_t hash =
      Fnv1a(kFnvOffset, std::span(header + kIdentityFrom, kIdentityTo - kIdentityFrom));
  const auto mark = static_cast<std::uint32_t>(hash ^ (hash >> 32));
  // A mark of 0 in a cache header means that no extension is running, so a hash that folds to 0
  // becomes 1.
  return mark != 0 ? mark : 1;
}

// The saved bytes read as the cache bytes from the old index offset on.
ReadAt TailReader(const JournalRecord& record) {
  // Holds the record by reference, so the record must outlive the reader.
  return [&record](void* out, std::size_t size, std::int64_t offset) {
    // Maps a cache offset to one in the tail: with the old index at 1000 and 44 saved bytes, 20
    // bytes at 1004 come from tail byte 4 on, while 20 at 1030 fail, as only 14 are left.
    const std::int64_t at = offset - record.index_offset;
    if (at < 0 || static_cast<std::uint64_t>(at) > record.tail.size() ||
        size > record.tail.size() - static_cast<std::size_t>(at)) {
      return false;
    }
    std::memcpy(out, record.tail.data() + at, size);
    return true;
  };
}

}  // namespace

std::uint64_t Fnv1a(std::uint64_t hash, std::span<const std::byte> bytes) {
  // Taking the starting hash as an argument lets calls be chained: hashing the tail from the
  // header's hash gives the same value as hashing both in one piece.
  for (const std::byte b : bytes) hash = (hash ^ std::to_integer<std::uint8_t>(b)) * kFnvPrime;
  return hash;
}

std::uint32_t JournalMark(const JournalRecord& record) { return MarkOf(IdentityOf(record).data()); }

std::array<std::byte, kJournalHeaderBytes> EncodeJournalHeader(const JournalRecord& record) {
  std::array<std::byte, kJournalHeaderBytes> header = IdentityOf(record);
  // The mark goes in first, as the checksum covers bytes 0 to 55, which include it.
  StoreLittleEndian(header.data() + 48, MarkOf(header.data()), 4);
  const std::uint64_t checksum =
      Fnv1a(Fnv1a(kFnvOffset, std::span(header.data(), 56)), record.tail);
  StoreLittleEndian(header.data() + 56, checksum, 8);
  return header;
}

// kMatches from here means just that the magic, the old offset and the sizes agree; the checksums
// and the mark are left to CheckJournal. `record` has no tail afterwards, and its fields may be
// overwritten even when the result is kTorn.
JournalFit DecodeJournalHeader(const std::byte* header, std::int64_t journal_size,
                               JournalRecord& record) {
  const std::uint64_t magic = LoadLittleEndian(header, 8);
  if (magic == kOldJournalMagic) return JournalFit::kOldFormat;
  if (magic != kJournalMagic) return JournalFit::kTorn;
  const CacheHeader old = InspectCacheHeader(header + 8, kCacheHeaderBytes);
  if (old.state != HeaderState::kComplete) return JournalFit::kTorn;
  record.index_offset = old.index_offset;
  record.file_size = static_cast<std::int64_t>(LoadLittleEndian(header + 24, 8));
  record.fingerprint = LoadLittleEndian(header + 32, 8);
  record.tail.clear();
  // Compared without sums that a hostile field could overflow.
  if (record.file_size < kCountBytes || record.index_offset > record.file_size - kCountBytes ||
      journal_size - kJournalHeaderBytes != record.file_size - record.index_offset) {
    return JournalFit::kTorn;
  }
  return JournalFit::kMatches;
}

ByteRange FingerprintRange(std::int64_t index_offset) {
  // Starts no earlier than byte 16, because an extension rewrites the header and the fingerprint
  // must not change with it. An index right at 16 gives an empty range.
  const std::int64_t from = std::max(kCacheHeaderBytes, index_offset - kFingerprintBytes);
  return ByteRange{from, std::max<std::int64_t>(index_offset - from, 0)};
}

std::optional<std::uint64_t> Fingerprint(const ReadAt& cache, std::int64_t index_offset) {
  const ByteRange range = FingerprintRange(index_offset);
  std::array<std::byte, kFingerprintBytes> bytes;
  const auto n = static_cast<std::size_t>(range.size);
  if (!cache(bytes.data(), n, range.offset)) return std::nullopt;
  return Fnv1a(kFnvOffset, std::span(bytes.data(), n));
}

JournalFit CheckJournal(const ReadAt& journal, std::int64_t journal_size, const ReadAt& cache,
                        std::int64_t cache_size, JournalRecord& record) {
  std::array<std::byte, kJournalHeaderBytes> header;
  if (journal_size < 8) return JournalFit::kTorn;
  if (!journal(header.data(), 8, 0)) return JournalFit::kUnreadable;
  // The old magic is looked for with only 8 bytes read, so a journal of that format is named as
  // such even when it is shorter than the present header.
  if (LoadLittleEndian(header.data(), 8) == kOldJournalMagic) return JournalFit::kOldFormat;
  if (journal_size < kJournalHeaderBytes) return JournalFit::kTorn;
  if (!journal(header.data(), header.size(), 0)) return JournalFit::kUnreadable;
  JournalRecord decoded;
  if (const JournalFit fit = DecodeJournalHeader(header.data(), journal_size, decoded);
      fit != JournalFit::kMatches) {
    return fit;
  }
  // The cache must carry the mark before the saved bytes are worth reading.
  const std::optional<CacheHeader> cache_header = ReadCacheHeader(cache, cache_size);
  if (!cache_header) return JournalFit::kUnreadable;
  if (cache_header->state != HeaderState::kExtending ||
      cache_header->mark != LoadLittleEndian(header.data() + 48, 4)) {
    return JournalFit::kOtherCache;
  }
  try {
    // DecodeJournalHeader has tied this size to the journal's length, so it is at least 4 and no
    // more than the journal holds.
    decoded.tail.resize(static_cast<std::size_t>(decoded.file_size - decoded.index_offset));
  } catch (const std::bad_alloc&) {
    return JournalFit::kUnreadable;
  }
  if (!journal(decoded.tail.data(), decoded.tail.size(), kJournalHeaderBytes)) {
    return JournalFit::kUnreadable;
  }
  // Encoding anew recomputes the index checksum, the mark and the overall checksum, so one
  // comparison covers them all, including the stored mark that was compared with the cache's
  // above.
  if (EncodeJournalHeader(decoded) != header) return JournalFit::kTorn;
  // What the rollback would write: an index that the saved bytes hold in
  // full, with no negative field.
  std::vector<CacheEntry> entries;
  const ReadAt saved = TailReader(decoded);
  const IndexCheck count = CheckIndexCount(saved, decoded.index_offset, decoded.file_size);
  if (!count || !ReadIndexEntries(saved, decoded.index_offset, count.count, entries)) {
    return JournalFit::kUnsound;
  }
  // An extension only ever adds bytes, and never touches those before the old index.
  if (cache_size < decoded.file_size ||
      Fingerprint(cache, decoded.index_offset) != decoded.fingerprint) {
    // A failed fingerprint read ends here too: an empty result equals no stored value.
    return JournalFit::kOtherCache;
  }
  record = std::move(decoded);
  return JournalFit::kMatches;
}

std::string DescribeJournalFit(JournalFit fit) {
  switch (fit) {
    case JournalFit::kMatches:
      break;
    case JournalFit::kUnreadable:
      return "it cannot be read";
    case JournalFit::kOldFormat:
      return "it is of an older format, which names no state of the cache";
    case JournalFit::kTorn:
      return "it is torn: its sizes or checksums do not hold";
    case JournalFit::kUnsound:
      return "the index it saved does not fit the bytes it saved";
    case JournalFit::kOtherCache:
      return "it was taken of another cache, or of another state of this one";
  }
  return {};
}

std::string JournalPathOf(const std::string& cache_path, const ResolveLinkFn& resolve_link) {
  std::string file;
  // When resolve_link returns false the given path is used as it is, so "a" gives "a-journal".
  std::string path = resolve_link(cache_path, file) ? file : cache_path;
  path += "-journal";
  return path;
}

}  // namespace quilt::core
