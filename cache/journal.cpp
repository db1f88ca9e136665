#include "cache/journal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>

#include "cache/cache_dir.h"
#include "core/cache_format.h"
#include "core/little_endian.h"

namespace quilt::cache {
namespace {

// " qcj" and four zero bytes.
constexpr std::uint64_t kJournalMagic = 0x6A637120;

// FNV-1a, 64 bits: enough to tell a torn or foreign journal from a whole one.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325u;
constexpr std::uint64_t kFnvPrime = 0x100000001b3u;

std::uint64_t Hash(std::uint64_t hash, const std::byte* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    hash = (hash ^ std::to_integer<std::uint8_t>(bytes[i])) * kFnvPrime;
  }
  return hash;
}

// The hash of the cache bytes before the index that the fingerprint covers.
bool Fingerprint(platform::File& cache, std::int64_t index_offset, std::uint64_t& fingerprint) {
  const std::int64_t from = std::max(core::kCacheHeaderBytes, index_offset - kFingerprintBytes);
  std::array<std::byte, kFingerprintBytes> bytes;
  const auto n = static_cast<std::size_t>(index_offset - from);
  if (!cache.ReadAt(bytes.data(), n, from)) return false;
  fingerprint = Hash(kFnvOffset, bytes.data(), n);
  return true;
}

std::array<std::byte, kJournalHeaderBytes> EncodeHeader(const JournalRecord& record) {
  std::array<std::byte, kJournalHeaderBytes> header{};
  core::StoreLittleEndian(header.data(), kJournalMagic, 8);
  core::StoreLittleEndian(header.data() + 8, static_cast<std::uint64_t>(record.index_offset), 8);
  core::StoreLittleEndian(header.data() + 16, static_cast<std::uint64_t>(record.file_size), 8);
  core::StoreLittleEndian(header.data() + 24, record.fingerprint, 8);
  const std::uint64_t checksum =
      Hash(Hash(kFnvOffset, header.data(), 32), record.tail.data(), record.tail.size());
  core::StoreLittleEndian(header.data() + 32, checksum, 8);
  return header;
}

// Reads a whole journal; false unless its magic, sizes and checksum hold.
bool ReadJournal(const std::string& journal_path, JournalRecord& record) {
  platform::File journal = platform::OpenExclusive(journal_path, platform::Access::kRead);
  std::array<std::byte, kJournalHeaderBytes> header;
  if (!journal.IsOpen() || !journal.ReadExact(header.data(), header.size()) ||
      core::LoadLittleEndian(header.data(), 8) != kJournalMagic) {
    return false;
  }
  record.index_offset = static_cast<std::int64_t>(core::LoadLittleEndian(header.data() + 8, 8));
  record.file_size = static_cast<std::int64_t>(core::LoadLittleEndian(header.data() + 16, 8));
  record.fingerprint = core::LoadLittleEndian(header.data() + 24, 8);
  const std::optional<std::int64_t> size = journal.Size();
  // The tail is at least a count; the journal holds it in full and nothing
  // more. (Compared without sums that a hostile field could overflow.)
  if (!size || record.index_offset < core::kCacheHeaderBytes ||
      record.file_size < core::kCountBytes ||
      record.index_offset > record.file_size - core::kCountBytes ||
      *size - kJournalHeaderBytes != record.file_size - record.index_offset) {
    return false;
  }
  try {
    record.tail.resize(static_cast<std::size_t>(record.file_size - record.index_offset));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return journal.ReadExact(record.tail.data(), record.tail.size()) &&
         EncodeHeader(record) == header;
}

bool HeaderSaysBuilding(platform::File& cache) {
  std::array<std::byte, core::kCacheHeaderBytes> header;
  return cache.ReadAt(header.data(), header.size(), 0) &&
         core::LoadLittleEndian(header.data(), 8) == core::kCacheMagic &&
         core::LoadLittleEndian(header.data() + 8, 8) == 0;
}

}  // namespace

std::string JournalPathOf(const std::string& cache_path) {
  std::string file;
  return core::JournalPath(platform::ResolveLink(cache_path, file) ? file : cache_path);
}

bool CaptureJournal(platform::File& cache, std::int64_t index_offset, JournalRecord& record) {
  record.index_offset = index_offset;
  const std::optional<std::int64_t> size = cache.Size();
  record.file_size = size.value_or(-1);
  if (record.file_size < index_offset + core::kCountBytes ||
      !Fingerprint(cache, index_offset, record.fingerprint)) {
    return false;
  }
  try {
    record.tail.resize(static_cast<std::size_t>(record.file_size - index_offset));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return cache.ReadAt(record.tail.data(), record.tail.size(), index_offset);
}

bool WriteJournal(const std::string& journal_path, const JournalRecord& record) {
  platform::File journal = platform::CreateExclusive(journal_path);
  if (!journal.IsOpen()) return false;
  const auto header = EncodeHeader(record);
  if (journal.WriteAll(header.data(), header.size()) &&
      journal.WriteAll(record.tail.data(), record.tail.size()) && journal.Sync() &&
      platform::SyncFolderOf(journal_path)) {
    return true;
  }
  const int error = errno;
  journal.Close();
  platform::RemoveFile(journal_path);
  errno = error;
  return false;
}

bool RestoreFromJournal(platform::File& cache, const JournalRecord& record) {
  // The header says 0 before anything is cut: a rollback of an extension
  // whose new header was already written, stopped part-way, is then run
  // again by the next open. Cutting first frees the new tiles' room, so a
  // full disk can still take the old index.
  return WriteIndexOffset(cache, 0) && cache.Truncate(record.file_size) &&
         cache.Seek(record.index_offset) &&
         cache.WriteAll(record.tail.data(), record.tail.size()) && cache.Sync() &&
         WriteIndexOffset(cache, record.index_offset);
}

Recovery RecoverCache(const std::string& cache_path, platform::File& cache) {
  if (!HeaderSaysBuilding(cache)) return Recovery::kNothingToDo;
  const std::string journal_path = JournalPathOf(cache_path);
  JournalRecord record;
  std::uint64_t fingerprint = 0;
  // An extension only ever adds bytes, and never touches those before the old index.
  if (!ReadJournal(journal_path, record) || cache.Size().value_or(-1) < record.file_size ||
      !Fingerprint(cache, record.index_offset, fingerprint) || fingerprint != record.fingerprint) {
    return Recovery::kNoJournal;
  }
  if (!RestoreFromJournal(cache, record)) return Recovery::kFailed;
  platform::RemoveFile(journal_path);
  platform::SyncFolderOf(journal_path);
  return Recovery::kRolledBack;
}

}  // namespace quilt::cache
