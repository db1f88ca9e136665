#include "core/journal_format.h"

#include <algorithm>
#include <array>
#include <new>

#include "core/cache_format.h"
#include "core/little_endian.h"

namespace quilt::core {
namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001b3u;

}  // namespace

std::uint64_t Fnv1a(std::uint64_t hash, std::span<const std::byte> bytes) {
  for (const std::byte b : bytes) hash = (hash ^ std::to_integer<std::uint8_t>(b)) * kFnvPrime;
  return hash;
}

std::array<std::byte, kJournalHeaderBytes> EncodeJournalHeader(const JournalRecord& record) {
  std::array<std::byte, kJournalHeaderBytes> header{};
  StoreLittleEndian(header.data(), kJournalMagic, 8);
  StoreLittleEndian(header.data() + 8, static_cast<std::uint64_t>(record.index_offset), 8);
  StoreLittleEndian(header.data() + 16, static_cast<std::uint64_t>(record.file_size), 8);
  StoreLittleEndian(header.data() + 24, record.fingerprint, 8);
  const std::uint64_t checksum =
      Fnv1a(Fnv1a(kFnvOffset, std::span(header.data(), 32)), record.tail);
  StoreLittleEndian(header.data() + 32, checksum, 8);
  return header;
}

std::optional<JournalRecord> DecodeJournalHeader(const std::byte* header,
                                                 std::int64_t journal_size) {
  if (LoadLittleEndian(header, 8) != kJournalMagic) return std::nullopt;
  JournalRecord record;
  record.index_offset = static_cast<std::int64_t>(LoadLittleEndian(header + 8, 8));
  record.file_size = static_cast<std::int64_t>(LoadLittleEndian(header + 16, 8));
  record.fingerprint = LoadLittleEndian(header + 24, 8);
  // Compared without sums that a hostile field could overflow.
  if (record.index_offset < kCacheHeaderBytes || record.file_size < kCountBytes ||
      record.index_offset > record.file_size - kCountBytes ||
      journal_size - kJournalHeaderBytes != record.file_size - record.index_offset) {
    return std::nullopt;
  }
  return record;
}

ByteRange FingerprintRange(std::int64_t index_offset) {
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
  if (journal_size < kJournalHeaderBytes) return JournalFit::kTorn;
  if (!journal(header.data(), header.size(), 0)) return JournalFit::kUnreadable;
  std::optional<JournalRecord> decoded = DecodeJournalHeader(header.data(), journal_size);
  if (!decoded) return JournalFit::kTorn;
  try {
    decoded->tail.resize(static_cast<std::size_t>(decoded->file_size - decoded->index_offset));
  } catch (const std::bad_alloc&) {
    return JournalFit::kUnreadable;
  }
  if (!journal(decoded->tail.data(), decoded->tail.size(), kJournalHeaderBytes)) {
    return JournalFit::kUnreadable;
  }
  if (EncodeJournalHeader(*decoded) != header) return JournalFit::kTorn;
  // An extension only ever adds bytes, and never touches those before the old index.
  if (cache_size < decoded->file_size ||
      Fingerprint(cache, decoded->index_offset) != decoded->fingerprint) {
    return JournalFit::kOtherCache;
  }
  record = std::move(*decoded);
  return JournalFit::kMatches;
}

std::string JournalPathOf(const std::string& cache_path, const ResolveLinkFn& resolve_link) {
  std::string file;
  std::string path = resolve_link(cache_path, file) ? file : cache_path;
  path += "-journal";
  return path;
}

}  // namespace quilt::core
