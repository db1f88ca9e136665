/*
 * Reads, checks and writes the header and index of a compact cache through callbacks the caller
 * supplies. A reader classifies the header first, then takes its index offset to CheckIndexCount,
 * which holds the count against the file size, and only then to ReadIndexEntries, which reserves
 * memory for that count. Faults come back as values in IndexCheck, which DescribeIndexFault turns
 * into text. WriteCacheIndex is the matching writer, and VisibleEntries settles which of several
 * entries with one key counts.
 */
#include "core/cache_index.h"

#include <algorithm>
#include <array>

#include "core/little_endian.h"
#include "core/text.h"

namespace quilt::core {
namespace {

// Entries are read and written this many at a time, so a pass costs no more
// memory than the entries themselves.
constexpr std::size_t kEntriesPerChunk = 4096;

std::string Bytes(std::int64_t n) { return Decimal(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace

CacheHeader InspectCacheHeader(const std::byte* bytes, std::size_t size) {
  CacheHeader header;
  if (size < static_cast<std::size_t>(kCacheHeaderBytes)) return header;
  // kMarkPosition serves as the length of the load, so only bytes 0 to 3 are compared: bytes 4 to
  // 7 may hold a mark. kCacheMagic is zero above its low 32 bits, so the shorter load can equal
  // it.
  if (LoadLittleEndian(bytes, kMarkPosition) != kCacheMagic) {
    header.state = HeaderState::kForeign;
    return header;
  }
  header.index_offset =
      static_cast<std::int64_t>(LoadLittleEndian(bytes + kIndexOffsetPosition, 8));
  header.mark = static_cast<std::uint32_t>(LoadLittleEndian(bytes + kMarkPosition, 4));
  // A mark says an extension is under way, whatever the offset field holds
  // (its old index, 0, or the new one before the mark went).
  header.state = header.mark != 0                          ? HeaderState::kExtending
                 : header.index_offset == 0                ? HeaderState::kStopped
                 : header.index_offset < kCacheHeaderBytes ? HeaderState::kOffsetInHeader
                                                           : HeaderState::kComplete;
  return header;
}

std::optional<CacheHeader> ReadCacheHeader(const ReadAt& read_at, std::int64_t file_size) {
  std::array<std::byte, kCacheHeaderBytes> bytes;
  // A file too short for a header is an answer (kShort), kept apart from the empty result of a
  // failed read.
  if (file_size < kCacheHeaderBytes) return CacheHeader{};
  if (!read_at(bytes.data(), bytes.size(), 0)) return std::nullopt;
  return InspectCacheHeader(bytes.data(), bytes.size());
}

IndexCheck CheckIndexCount(const ReadAt& read_at, std::int64_t index_offset, std::int64_t file_size,
                           std::int64_t max_count) {
  IndexCheck check;
  // The 4 bytes are taken off the file size, not added to the offset, so a huge offset can't
  // overflow a sum. In a 100-byte file the last offset that passes is 96.
  if (index_offset < 0 || index_offset > file_size - kCountBytes) {
    check.fault = IndexFault::kCountPastEnd;
    return check;
  }
  std::array<std::byte, kCountBytes> field;
  if (!read_at(field.data(), field.size(), index_offset)) {
    check.fault = IndexFault::kUnreadable;
    return check;
  }
  check.count = DecodeCount(field.data());
  if (!IndexFits(check.count, index_offset, file_size)) {
    check.fault = IndexFault::kCountOutOfRoom;
  } else if (check.count > max_count) {
    check.fault = IndexFault::kTooManyEntries;
  }
  return check;
}

// Relies on `count` having passed CheckIndexCount: the reserve below is sized by it with no look
// at the file size. A negative count reads nothing and reports no fault.
IndexCheck ReadIndexEntries(const ReadAt& read_at, std::int64_t index_offset, std::int32_t count,
                            std::vector<CacheEntry>& entries, NegativeFields negative) {
  IndexCheck check;
  check.count = count;
  const std::size_t old_size = entries.size();
  const auto total = static_cast<std::size_t>(std::max(count, 0));
  entries.reserve(old_size + total);
  std::vector<std::byte> chunk(std::min(kEntriesPerChunk, total) * kEntryBytes);
  std::int64_t at = index_offset + kCountBytes;
  // 10,000 entries come in three reads of 4,096, 4,096 and 1,808, all through the one buffer.
  for (std::size_t first = 0; first < total; first += kEntriesPerChunk) {
    const std::size_t n = std::min(kEntriesPerChunk, total - first);
    if (!read_at(chunk.data(), n * kEntryBytes, at)) {
      check.fault = IndexFault::kUnreadable;
      break;
    }
    at += static_cast<std::int64_t>(n) * kEntryBytes;
    for (std::size_t i = 0; i < n && check; ++i) {
      const CacheEntry entry = DecodeEntry(&chunk[i * kEntryBytes]);
      if (negative == NegativeFields::kRefuse && !EntryFieldsValid(entry)) {
        check.fault = IndexFault::kNegativeField;
        // Counted over the whole index, not the chunk: i = 4 in the second chunk is entry 4100.
        check.entry = static_cast<std::int64_t>(first + i);
        break;
      }
      entries.push_back(entry);
    }
    // The break above leaves just the inner loop; this one stops further chunks from being read
    // after a refused entry.
    if (!check) break;
  }
  // Drops what this call appended before the fault; the caller's earlier entries stay.
  if (!check) entries.resize(old_size);
  return check;
}

IndexCheck ReadCacheIndex(const ReadAt& read_at, std::int64_t index_offset, std::int64_t file_size,
                          std::vector<CacheEntry>& entries, NegativeFields negative) {
  const IndexCheck check = CheckIndexCount(read_at, index_offset, file_size);
  if (!check) return check;
  return ReadIndexEntries(read_at, index_offset, check.count, entries, negative);
}

std::string DescribeIndexFault(const IndexCheck& check, std::int64_t index_offset,
                               std::int64_t file_size) {
  switch (check.fault) {
    case IndexFault::kNone:
      break;
    case IndexFault::kCountPastEnd:
      return "index offset " + Decimal(index_offset) + " lies past the end of the file (" +
             Bytes(file_size) + ")";
    case IndexFault::kCountOutOfRoom:
      // The same division as in IndexFits: with 100 bytes and an index at 56, 40 are left for
      // entries, so at most 2.
      return "count " + Decimal(check.count) + ": the file holds room for at most " +
             Decimal((file_size - index_offset - kCountBytes) / kEntryBytes) + " entries";
    case IndexFault::kTooManyEntries:
      return "count " + Decimal(check.count) + ": more entries than an index holds";
    case IndexFault::kNegativeField:
      return "entry " + Decimal(check.entry) + " holds a negative offset or size";
    case IndexFault::kUnreadable:
      return "cannot be read";
  }
  return {};
}

std::string DescribeHeader(const CacheHeader& header, std::int64_t file_size) {
  switch (header.state) {
    case HeaderState::kComplete:
      break;
    case HeaderState::kShort:
      return "not a compact cache: " + Bytes(file_size) + ", shorter than the 16-byte header";
    case HeaderState::kForeign:
      return "not a compact cache: no magic (20 71 63 66 00 00 00 00) at offset 0";
    case HeaderState::kStopped:
      return "index offset 0: a new build stopped part-way";
    case HeaderState::kExtending:
      return "an extension stopped part-way";
    case HeaderState::kOffsetInHeader:
      return "index offset " + Decimal(header.index_offset) + " lies inside the header";
  }
  return {};
}

// `write` gets the bytes in file order and without offsets, so it has to append. A false result
// can leave part of the index written. entry_at is asked once per position, in rising order.
bool WriteCacheIndex(const WriteBytes& write, std::int32_t count,
                     const std::function<CacheEntry(std::size_t)>& entry_at) {
  std::array<std::byte, kCountBytes> field;
  EncodeCount(field.data(), count);
  if (!write(field.data(), field.size())) return false;
  const auto total = static_cast<std::size_t>(std::max(count, 0));
  std::vector<std::byte> chunk(std::min(kEntriesPerChunk, total) * kEntryBytes);
  for (std::size_t first = 0; first < total; first += kEntriesPerChunk) {
    const std::size_t n = std::min(kEntriesPerChunk, total - first);
    for (std::size_t i = 0; i < n; ++i) EncodeEntry(entry_at(first + i), &chunk[i * kEntryBytes]);
    if (!write(chunk.data(), n * kEntryBytes)) return false;
  }
  return true;
}

std::vector<std::size_t> VisibleEntries(std::span<const CacheEntry> entries) {
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Descending key, and among equal keys the last in the index first.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // std::sort doesn't keep equal elements in their order, so the position has to decide between
    // equal keys.
    const std::int64_t ka = entries[a].Key, kb = entries[b].Key;
    return ka != kb ? ka > kb : a > b;
  });
  // std::unique keeps the first of each run of equal keys, which the sort made the highest
  // position. Keys 5, 9, 5 at positions 0, 1, 2 sort to 1, 2, 0, and dropping 0 leaves 1, 2.
  const auto last = std::unique(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].Key == entries[b].Key;
  });
  order.erase(last, order.end());
  return order;
}

}  // namespace quilt::core
