// The journal's byte map, its match rule and where it lies.
#include "core/journal_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "support/cache_files.h"

namespace quilt::core {
namespace {

using testing::GetLittleEndian;
using testing::LittleEndian;
using testing::WithField;

// The span only points into text, so the string has to outlive it.
std::span<const std::byte> Span(const std::string& text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// Stands in for a file on disk. The lambda holds file by reference, so the string must live as
// long as the reader is used. A read gives every byte asked for or fails without touching out.
ReadAt Reader(const std::string& file) {
  return [&file](void* out, std::size_t size, std::int64_t offset) {
    // The sign is checked before the cast, and the size is compared with what is left rather than
    // added to the offset, so no sum can wrap. In a 100-byte file, 5 bytes at 96 fail because only
    // 4 are left.
    if (offset < 0 || static_cast<std::size_t>(offset) > file.size() ||
        size > file.size() - static_cast<std::size_t>(offset)) {
      return false;
    }
    std::memcpy(out, file.data() + offset, size);
    return true;
  };
}

std::int64_t Size(const std::string& file) { return static_cast<std::int64_t>(file.size()); }

TEST(Fnv1a, GivesThePublishedValues) {
  // The FNV-1a 64-bit test vectors of its authors.
  EXPECT_EQ(Fnv1a(kFnvOffset, Span("")), 0xcbf29ce484222325u);
  EXPECT_EQ(Fnv1a(kFnvOffset, Span("a")), 0xaf63dc4c8601ec8cu);
  EXPECT_EQ(Fnv1a(kFnvOffset, Span("foobar")), 0x85944171f73967e8u);
  // Hashing in two pieces is hashing the whole.
  EXPECT_EQ(Fnv1a(Fnv1a(kFnvOffset, Span("foo")), Span("bar")), 0x85944171f73967e8u);
}

// An old cache of 100 bytes: 20 tile bytes from 16, and at 36 an index of
// 3 entries (4 + 3 * 20 = 64 bytes). Its journal is built here from the byte
// map in docs/compact-cache.md, and the stopped cache carries its mark.
struct Pair {
  std::string old_cache;
  std::string cache;  // stopped: the mark, offset 0, a new tile over the index
  std::string journal;
  // Stored as 4 little-endian bytes at offset 4 of the stopped cache; it ties that cache to this
  // journal.
  std::uint32_t mark = 0;
};

std::uint64_t Hash(const std::string& bytes) { return Fnv1a(kFnvOffset, Span(bytes)); }

// Also hands back through mark the value a stopped cache must carry to belong to this journal.
std::string JournalOf(const std::string& old, std::size_t index_offset, std::uint32_t* mark) {
  return testing::JournalBytes(old, index_offset, mark);
}

Pair MakePair() {
  Pair p;
  std::string tiles;
  // The bytes run from 112 to 245 in steps of 7, all different, so a shifted or changed range
  // shows in the fingerprint.
  for (int i = 16; i < 36; ++i) tiles.push_back(static_cast<char>(i * 7));
  // The entries' offsets and sizes (16 + 5, 21 + 5, 26 + 10) cover the tile bytes exactly up to
  // 36, where the index starts.
  p.old_cache = testing::CacheBytes(tiles, {{3, 16, 5}, {2, 21, 5}, {1, 26, 10}});
  EXPECT_EQ(p.old_cache.size(), 100u);
  // Has to come before the cache is put together, since it fills in the mark written there.
  p.journal = JournalOf(p.old_cache, 36, &p.mark);
  // The header is 4 + 4 + 8 = 16 bytes, then come the 20 old tile bytes unchanged. The 80 bytes of
  // 'n' overwrite the 64 of the index and run 16 past the old end, giving 116 bytes, so the old
  // index survives only in the journal.
  p.cache = std::string(" qcf", 4) + LittleEndian(p.mark, 4) + LittleEndian(0, 8) +
            p.old_cache.substr(16, 20) + std::string(80, 'n');
  return p;
}

// Gives the verdict alone; the record that CheckJournal fills is dropped here and looked at
// separately by the test that needs it.
JournalFit Check(const std::string& journal, const std::string& cache) {
  JournalRecord record;
  return CheckJournal(Reader(journal), Size(journal), Reader(cache), Size(cache), record);
}

TEST(JournalFormat, TheEncoderWritesTheMap) {
  const Pair p = MakePair();
  // A 64-byte header, then the old file's bytes from the index to its end, 100 - 36 = 64.
  ASSERT_EQ(p.journal.size(), 64u + 64u);
  JournalRecord record;
  record.index_offset = 36;
  record.file_size = 100;
  // All 20 bytes between the cache header and the index, as there are fewer than 4096 of them.
  record.fingerprint = Hash(p.old_cache.substr(16, 20));
  const std::string tail = p.old_cache.substr(36);
  // The tail must be in place before encoding, because the header's sums cover the saved bytes
  // too.
  record.tail.assign(Span(tail).begin(), Span(tail).end());
  const auto header = EncodeJournalHeader(record);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data()), header.size()),
            p.journal.substr(0, 64));
  EXPECT_EQ(JournalMark(record), p.mark);
  JournalRecord decoded;
  // Decoding sees the header and the journal's length, not the tail itself. The length must be 64
  // + (100 - 36) = 128.
  ASSERT_EQ(DecodeJournalHeader(header.data(), Size(p.journal), decoded), JournalFit::kMatches);
  EXPECT_EQ(decoded.index_offset, 36);
  EXPECT_EQ(decoded.file_size, 100);
  EXPECT_EQ(decoded.fingerprint, record.fingerprint);
}

TEST(JournalFormat, DecodeRefusesWhatNoJournalHolds) {
  const std::string good = MakePair().journal;
  // With the index at 36, the expected journal length 64 + (kMax - 36) would pass the signed
  // 64-bit limit by 28.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Each changed header differs from a good one in one or two fields: the index offset is at byte
  // 16 and the file size at 24, 8 bytes each. An index at 97 of 100 bytes leaves 3, too few for
  // the 4-byte count.
  const struct {
    const char* what;
    std::string header;
    // Kept apart from the header so that the length can be wrong, 127 or 129 instead of 128, while
    // the header's bytes are intact.
    std::int64_t journal_size;
    JournalFit fit;
  } cases[] = {
      {"another magic", WithField(good, 3, 0x6B, 1), Size(good), JournalFit::kTorn},
      {"the first format's magic", WithField(good, 4, 0, 1), Size(good), JournalFit::kOldFormat},
      {"an old header without the magic", WithField(good, 8, 0, 1), Size(good), JournalFit::kTorn},
      {"an old header of a stopped build", WithField(good, 16, 0, 8), Size(good),
       JournalFit::kTorn},
      {"index offset inside the cache header", WithField(good, 16, 15, 8), Size(good),
       JournalFit::kTorn},
      {"file size below a count", WithField(WithField(good, 16, 16, 8), 24, 3, 8), Size(good),
       JournalFit::kTorn},
      {"index offset past size - 4", WithField(good, 16, 97, 8), Size(good), JournalFit::kTorn},
      {"one byte short", good, Size(good) - 1, JournalFit::kTorn},
      {"one byte long", good, Size(good) + 1, JournalFit::kTorn},
      // Sizes a sum would overflow.
      {"huge file size", WithField(good, 24, kMax, 8), Size(good), JournalFit::kTorn},
      {"huge both", WithField(WithField(good, 16, kMax - 4, 8), 24, kMax, 8), Size(good),
       JournalFit::kTorn},
  };
  for (const auto& c : cases) {
    JournalRecord record;
    EXPECT_EQ(DecodeJournalHeader(reinterpret_cast<const std::byte*>(c.header.data()),
                                  c.journal_size, record),
              c.fit)
        << c.what;
  }
}

TEST(JournalFormat, FingerprintCoversUpTo4096BytesBeforeTheIndex) {
  const struct {
    // The range starts at the larger of 16 and index_offset - 4096: for 10000 that is 5904, for
    // 4112 exactly 16. An index right at 16 leaves an empty range.
    std::int64_t index_offset, from, size;
  } cases[] = {{16, 16, 0}, {100, 16, 84}, {4112, 16, 4096}, {10000, 5904, 4096}};
  for (const auto& c : cases) {
    const ByteRange range = FingerprintRange(c.index_offset);
    EXPECT_EQ(range.offset, c.from) << c.index_offset;
    EXPECT_EQ(range.size, c.size) << c.index_offset;
  }
}

TEST(JournalFormat, MatchesOnlyTheCacheStateItWasTakenOf) {
  const Pair p = MakePair();
  // A later state of the same cache: one more tile, the index behind it.
  std::string tiles = p.old_cache.substr(16, 20) + "later";
  const std::string later =
      testing::CacheBytes(tiles, {{3, 16, 5}, {2, 21, 5}, {1, 26, 10}, {4, 36, 5}});
  std::uint32_t later_mark = 0;
  // The index moved to 16 + 25 = 41, behind the five bytes of the new tile.
  const std::string later_journal = JournalOf(later, 41, &later_mark);
  // The later state, stopped in its own extension: the same tile bytes before
  // 36, its own mark.
  const std::string later_stopped = std::string(" qcf", 4) + LittleEndian(later_mark, 4) +
                                    LittleEndian(0, 8) + later.substr(16, 25) +
                                    std::string(100, 'm');
  // A journal whose sums all hold over saved bytes that are no index: its
  // count claims more entries than the bytes hold.
  std::string forged_cache = p.old_cache;
  // The count is changed before the journal is built, so the sums are taken over the bad bytes and
  // hold. Only a check of the index itself can refuse it.
  forged_cache.replace(36, 4, LittleEndian(0x7FFFFFFF, 4));
  std::uint32_t forged_mark = 0;
  const std::string forged = JournalOf(forged_cache, 36, &forged_mark);
  // Only the mark is exchanged. The tile bytes from 16 to 36 are the same in both caches, so the
  // fingerprint still fits and the check gets as far as the index.
  const std::string forged_stopped =
      std::string(" qcf", 4) + LittleEndian(forged_mark, 4) + p.cache.substr(8);
  // An index entry with a negative size, every sum holding.
  std::string negative_cache = WithField(p.old_cache, 40 + 16, 0xFFFFFFFF, 4);
  // The first entry starts at 40, after the count, and its size is the last 4 of its 20 bytes, at
  // 56. 0xFFFFFFFF there reads as -1.
  std::uint32_t negative_mark = 0;
  const std::string negative = JournalOf(negative_cache, 36, &negative_mark);
  const std::string negative_stopped =
      std::string(" qcf", 4) + LittleEndian(negative_mark, 4) + p.cache.substr(8);
  // A damaged journal gives kTorn, a sound one beside the wrong cache kOtherCache, and one whose
  // sums hold over a bad index kUnsound. In "mark changed" both files carry the same flipped mark,
  // so they agree with each other and only the journal's own sum gives it away.
  const struct {
    const char* what;
    std::string journal;
    std::string cache;
    JournalFit fit;
  } cases[] = {
      {"whole", p.journal, p.cache, JournalFit::kMatches},
      // An extension adds bytes behind the old index; the fingerprint stays.
      {"cache grown", p.journal, p.cache + "new tiles", JournalFit::kMatches},
      {"later state's own", later_journal, later_stopped, JournalFit::kMatches},
      // The old state's journal beside the later state's stopped extension:
      // the same tile bytes before 36, but not the mark.
      {"an older state's journal", p.journal, later_stopped, JournalFit::kOtherCache},
      {"a complete cache", p.journal, p.old_cache, JournalFit::kOtherCache},
      {"a stopped new build", p.journal, WithField(p.cache, 4, 0, 4), JournalFit::kOtherCache},
      {"another mark", p.journal, WithField(p.cache, 4, p.mark ^ 1, 4), JournalFit::kOtherCache},
      {"torn", p.journal.substr(0, p.journal.size() - 1), p.cache, JournalFit::kTorn},
      {"no header", p.journal.substr(0, 63), p.cache, JournalFit::kTorn},
      {"saved byte changed", testing::WithByte(p.journal, 70, 'x'), p.cache, JournalFit::kTorn},
      {"mark changed", WithField(p.journal, 48, p.mark ^ 1, 4),
       WithField(p.cache, 4, p.mark ^ 1, 4), JournalFit::kTorn},
      {"reserved bytes set", WithField(p.journal, 52, 1, 1), p.cache, JournalFit::kTorn},
      {"the first format", WithField(p.journal, 4, 0, 1), p.cache, JournalFit::kOldFormat},
      {"a count the saved bytes can't hold", forged, forged_stopped, JournalFit::kUnsound},
      {"a negative entry", negative, negative_stopped, JournalFit::kUnsound},
      {"cache shorter", p.journal, p.cache.substr(0, 99), JournalFit::kOtherCache},
      {"tile byte before the index changed", p.journal, testing::WithByte(p.cache, 35, 'x'),
       JournalFit::kOtherCache},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.journal, c.cache), c.fit) << c.what;
  JournalRecord record;
  ASSERT_EQ(
      CheckJournal(Reader(p.journal), Size(p.journal), Reader(p.cache), Size(p.cache), record),
      JournalFit::kMatches);
  EXPECT_EQ(record.index_offset, 36);
  // The record hands back the old index, which the cache itself no longer holds.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.tail.data()), record.tail.size()),
            p.old_cache.substr(36, 64));
  // A read that fails within the file's size says nothing about the contents, so it must not come
  // out as kTorn.
  const ReadAt failing = [](void*, std::size_t, std::int64_t) { return false; };
  EXPECT_EQ(CheckJournal(failing, Size(p.journal), Reader(p.cache), Size(p.cache), record),
            JournalFit::kUnreadable);
}

TEST(JournalFormat, LiesBesideTheFileThePathNames) {
  const ResolveLinkFn no_link = [](const std::string&, std::string&) { return false; };
  // The target replaces the whole path, folder included, so the journal lands in /data and not
  // beside the link in /a.
  const ResolveLinkFn link = [](const std::string&, std::string& target) {
    target = "/data/real.qcf";
    return true;
  };
  EXPECT_EQ(JournalPathOf("tiles.qcf", no_link), "tiles.qcf-journal");
  EXPECT_EQ(JournalPathOf("/a/link.qcf", link), "/data/real.qcf-journal");
}

}  // namespace
}  // namespace quilt::core
