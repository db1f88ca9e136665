// The compact cache's header states, index checks, entry codec and visible
// entries, over files made by hand (support/cache_files.h).
#include "core/cache_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/cache_files.h"

namespace quilt::core {
namespace {

using testing::CacheBytes;
using testing::GetLittleEndian;
using testing::kCacheMagic;
using testing::LittleEndian;
using testing::RawEntry;
using testing::WithByte;

// A ReadAt over bytes in memory; reads from `fail_from` on fail.
ReadAt Reader(const std::string& file, std::int64_t fail_from = -1) {
  // The returned reader holds `file` by reference, so the string must outlive it, while
  // `fail_from` is copied. A temporary string may only be passed when the reader is used up within
  // the same full expression.
  return [&file, fail_from](void* out, std::size_t size, std::int64_t offset) {
    // The offset is checked against the size first, so the unsigned subtraction after it can't
    // wrap around. A read that reaches past the end fails as a whole and leaves `out` untouched.
    if (offset < 0 || static_cast<std::size_t>(offset) > file.size() ||
        size > file.size() - static_cast<std::size_t>(offset)) {
      return false;
    }
    // What counts is where a read ends, not where it starts: with `fail_from` 35, the 4 bytes at
    // 26 end at 30 and succeed, while 20 bytes at 30 end at 50 and fail. The default -1 switches
    // this off.
    if (fail_from >= 0 && offset + static_cast<std::int64_t>(size) > fail_from) return false;
    std::memcpy(out, file.data() + offset, size);
    return true;
  };
}

std::int64_t Size(const std::string& file) { return static_cast<std::int64_t>(file.size()); }

// Each header goes through InspectCacheHeader, ReadCacheHeader and, when it is long enough,
// DecodeCacheHeader, and the three must agree on it.
TEST(CacheHeader, TellsEveryState) {
  const std::string zeros8(8, '\0');
  const struct {
    std::string bytes;
    HeaderState state;
    // The offset is signed, so eight FF bytes come out as -1. A foreign header reports 0 even when
    // its field holds 16, whereas an extending one still reports the field's value.
    std::int64_t index_offset;
  } cases[] = {
      {"", HeaderState::kShort, 0},
      {kCacheMagic + std::string(7, '\0'), HeaderState::kShort, 0},  // 15 bytes
      {"PK\3\4" + std::string(12, '\0'), HeaderState::kForeign, 0},
      // Bytes 4 to 7 of the magic are zero, or hold a running extension's
      // mark, whatever the offset field says.
      {WithByte(kCacheMagic, 4, 1) + LittleEndian(16, 8), HeaderState::kExtending, 16},
      {WithByte(kCacheMagic, 7, '\x80') + zeros8, HeaderState::kExtending, 0},
      {WithByte(kCacheMagic, 3, 'g') + LittleEndian(16, 8), HeaderState::kForeign, 0},
      {kCacheMagic + zeros8, HeaderState::kStopped, 0},
      {kCacheMagic + LittleEndian(8, 8), HeaderState::kOffsetInHeader, 8},
      {kCacheMagic + LittleEndian(15, 8), HeaderState::kOffsetInHeader, 15},
      {kCacheMagic + LittleEndian(~std::uint64_t{0}, 8), HeaderState::kOffsetInHeader, -1},
      {kCacheMagic + LittleEndian(16, 8), HeaderState::kComplete, 16},
      // The header alone can't tell that an offset lies past the end.
      {kCacheMagic + LittleEndian(4096, 8), HeaderState::kComplete, 4096},
  };
  for (const auto& c : cases) {
    // Byte 7 set to 0x80 gives the mark 0x80000000. That row's offset field is 0 as well, so the
    // mark has to be judged before a zero offset is taken for a stopped build.
    const CacheHeader header =
        InspectCacheHeader(reinterpret_cast<const std::byte*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(header.state, c.state) << c.bytes.size() << " bytes";
    EXPECT_EQ(header.index_offset, c.index_offset);
    // The mark is bytes 4 to 7, little-endian.
    EXPECT_EQ(header.mark,
              c.state == HeaderState::kExtending ? GetLittleEndian(c.bytes, 4, 4) : 0u);
    // An empty optional is kept for a read that fails. The files of 0 and 15 bytes must still give
    // a header, in state kShort, although this reader refuses to deliver 16 bytes from them.
    const std::optional<CacheHeader> read = ReadCacheHeader(Reader(c.bytes), Size(c.bytes));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->state, c.state);
    // Only a complete header has an index offset for DecodeCacheHeader.
    if (c.bytes.size() >= 16) {
      // DecodeCacheHeader gets a pointer without a length, so the caller has to make sure that 16
      // bytes are there.
      EXPECT_EQ(DecodeCacheHeader(reinterpret_cast<const std::byte*>(c.bytes.data())),
                c.state == HeaderState::kComplete ? std::optional(c.index_offset) : std::nullopt);
    }
  }
  // The file itself is a complete 20-byte cache; with `fail_from` 0 even its first byte can't be
  // read, so the empty result comes from the reader alone.
  const std::string whole = CacheBytes("", {});
  EXPECT_FALSE(ReadCacheHeader(Reader(whole, 0), Size(whole)));  // the read fails
}

TEST(CacheHeader, DescribesWhatIsNotComplete) {
  // The file's size enters the text here, with "byte" in the singular for 1.
  EXPECT_EQ(DescribeHeader({HeaderState::kShort, 0}, 1),
            "not a compact cache: 1 byte, shorter than the 16-byte header");
  EXPECT_EQ(DescribeHeader({HeaderState::kForeign, 0}, 20),
            "not a compact cache: no magic (20 71 63 66 00 00 00 00) at offset 0");
  EXPECT_EQ(DescribeHeader({HeaderState::kStopped, 0}, 20),
            "index offset 0: a new build stopped part-way");
  EXPECT_EQ(DescribeHeader({HeaderState::kExtending, 0, 7}, 20), "an extension stopped part-way");
  EXPECT_EQ(DescribeHeader({HeaderState::kOffsetInHeader, -3}, 20),
            "index offset -3 lies inside the header");
  // A complete header gives the empty text, so there is nothing to report exactly when the text is
  // empty.
  EXPECT_EQ(DescribeHeader({HeaderState::kComplete, 16}, 20), "");
}

TEST(CacheIndex, ChecksWithEachReason) {
  // Ten bytes of tiles put the index at 16 + 10 = 26, the offset used by the rows built from them.
  const std::string tiles(10, 'x');
  // Two entries in a file of 16 + 10 + 4 + 40 = 70 bytes; the second's
  // offset is negative.
  const std::string negative = CacheBytes(tiles, {{7, 16, 5}, {9, -1, 5}});
  // `max_count` is the caller's own limit, apart from the room in the file. `count` is the number
  // the check hands back even with a fault, and stays 0 when the count itself couldn't be read.
  const struct {
    const char* what;
    std::string file;
    std::int64_t index_offset;
    std::int64_t max_count;
    std::int64_t fail_from;
    IndexFault fault;
    std::int32_t count;
    std::string text;
  } cases[] = {
      {"empty index", CacheBytes("", {}), 16, 100, -1, IndexFault::kNone, 0, ""},
      {"two entries", CacheBytes(tiles, {{7, 16, 5}, {9, 21, 5}}), 26, 100, -1, IndexFault::kNone,
       2, ""},
      {"count past the end", CacheBytes("", {}), 4096, 100, -1, IndexFault::kCountPastEnd, 0,
       "index offset 4096 lies past the end of the file (20 bytes)"},
      // 16 + 4: the count at 16 and room for (20 - 16 - 4) / 20 = 0 entries.
      {"count 1000", kCacheMagic + LittleEndian(16, 8) + LittleEndian(1000, 4), 16, 100, -1,
       IndexFault::kCountOutOfRoom, 1000, "count 1000: the file holds room for at most 0 entries"},
      {"count -1", kCacheMagic + LittleEndian(16, 8) + LittleEndian(0xFFFFFFFF, 4), 16, 100, -1,
       IndexFault::kCountOutOfRoom, -1, "count -1: the file holds room for at most 0 entries"},
      {"more than the caller takes", CacheBytes(tiles, {{7, 16, 5}, {9, 21, 5}}), 26, 1, -1,
       IndexFault::kTooManyEntries, 2, "count 2: more entries than an index holds"},
      {"negative offset", negative, 26, 100, -1, IndexFault::kNegativeField, 2,
       "entry 1 holds a negative offset or size"},
      {"count unreadable", CacheBytes("", {}), 16, 100, 16, IndexFault::kUnreadable, 0,
       "cannot be read"},
      {"entries unreadable", CacheBytes(tiles, {{7, 16, 5}}), 26, 100, 35, IndexFault::kUnreadable,
       1, "cannot be read"},
  };
  for (const auto& c : cases) {
    // The entry already there also shows that reading appends: two good entries leave three in the
    // vector, and any fault leaves one.
    std::vector<CacheEntry> entries = {{1, 2, 3}};  // kept as it is on a fault
    const ReadAt read_at = Reader(c.file, c.fail_from);
    // The count is checked before any entry is read, since ReadIndexEntries takes it as given.
    // With `fail_from` 16 this first step fails; with 35 it succeeds with count 1 and the entries
    // fail after it.
    IndexCheck check = CheckIndexCount(read_at, c.index_offset, Size(c.file), c.max_count);
    if (check) check = ReadIndexEntries(read_at, c.index_offset, check.count, entries);
    EXPECT_EQ(check.fault, c.fault) << c.what;
    EXPECT_EQ(check.count, c.count) << c.what;
    EXPECT_EQ(DescribeIndexFault(check, c.index_offset, Size(c.file)), c.text) << c.what;
    EXPECT_EQ(entries.size(), check ? 1u + static_cast<std::size_t>(c.count) : 1u) << c.what;
  }
  // A reader that only serves tiles inside the file keeps the negative entry.
  std::vector<CacheEntry> kept;
  // With kKeep a negative field is no fault, so the caller has to test each entry with
  // EntryFieldsValid before using its offset or size.
  ASSERT_TRUE(ReadCacheIndex(Reader(negative), 26, Size(negative), kept, NegativeFields::kKeep));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].Offset, -1);
  EXPECT_FALSE(EntryFieldsValid(kept[1]));
  EXPECT_TRUE(EntryFieldsValid(kept[0]));
}

TEST(CacheIndex, EntriesRoundTripThroughTheFileLayout) {
  // Extreme fields, and more entries than one chunk of 4096, against the
  // layout as support/cache_files.h writes it by hand.
  std::vector<RawEntry> raw = {
      {std::numeric_limits<std::int64_t>::max(), 0, 0},
      {-1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int32_t>::max()},
      {std::numeric_limits<std::int64_t>::min(), 16, 1},
  };
  // Together with the three above this makes 5003 entries, one full chunk and 907 more. Key,
  // offset and size change from entry to entry, so one that is lost or out of place at the chunk's
  // border shows up.
  for (std::int64_t i = 0; i < 5000; ++i) raw.push_back({5000 - i, 16 + i, static_cast<int>(i)});
  const std::string file = CacheBytes("", raw);

  std::string written;
  // The index reaches the callback in pieces, which therefore have to be appended in the order
  // they come. Entries are fetched by position through the second function, so the caller needs no
  // vector of CacheEntry.
  ASSERT_TRUE(WriteCacheIndex(
      [&written](const std::byte* bytes, std::size_t size) {
        written.append(reinterpret_cast<const char*>(bytes), size);
        return true;
      },
      static_cast<std::int32_t>(raw.size()),
      [&raw](std::size_t i) {
        return CacheEntry{raw[i].key, raw[i].offset, raw[i].size};
      }));
  // The writer puts out the count and the entries but not the 16-byte header, which is cut off
  // here. For 5003 entries that is 4 + 5003 * 20 = 100064 bytes.
  EXPECT_EQ(written, file.substr(16));
  EXPECT_EQ(IndexBytes(static_cast<std::int64_t>(raw.size())), Size(file) - 16);

  std::vector<CacheEntry> read;
  // Offsets far past the file's end are read back without complaint, as the index is not checked
  // against the tile data.
  ASSERT_TRUE(ReadCacheIndex(Reader(file), 16, Size(file), read, NegativeFields::kKeep));
  ASSERT_EQ(read.size(), raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    EXPECT_EQ((RawEntry{read[i].Key, read[i].Offset, read[i].Size}), raw[i]) << i;
  }
  // A writer that fails stops the write.
  int writes = 0;
  // The callback accepts the first piece and refuses the second; it must not be called again after
  // that, so the counter ends at 2.
  EXPECT_FALSE(WriteCacheIndex([&writes](const std::byte*, std::size_t) { return ++writes < 2; },
                               static_cast<std::int32_t>(raw.size()),
                               [&raw](std::size_t i) {
                                 return CacheEntry{raw[i].key, raw[i].offset, raw[i].size};
                               }));
  EXPECT_EQ(writes, 2);
}

TEST(CacheIndex, VisibleEntriesAreTheLastOfEachKey) {
  // Keys 5 7 5 3 7: key 7 is found at position 4, key 5 at 2, key 3 at 3.
  const std::vector<CacheEntry> entries = {
      {5, 16, 1}, {7, 17, 1}, {5, 18, 1}, {3, 19, 1}, {7, 20, 1}};
  // The positions come in descending order of key (7, 5, 3), not in file order. Positions 0 and 1
  // are missing because later entries hold the same keys.
  EXPECT_EQ(VisibleEntries(entries), (std::vector<std::size_t>{4, 2, 3}));
  EXPECT_TRUE(VisibleEntries({}).empty());
}

}  // namespace
}  // namespace quilt::core
