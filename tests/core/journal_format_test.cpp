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

std::span<const std::byte> Span(const std::string& text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

ReadAt Reader(const std::string& file) {
  return [&file](void* out, std::size_t size, std::int64_t offset) {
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

// A cache of 100 bytes whose old index lies at 36, and its journal.
struct Pair {
  std::string cache;
  std::string journal;
};

Pair MakePair() {
  Pair p;
  p.cache = testing::kCacheMagic + LittleEndian(0, 8);  // index offset 0: stopped
  for (int i = 16; i < 100; ++i) p.cache.push_back(static_cast<char>(i * 7));
  JournalRecord record;
  record.index_offset = 36;
  record.file_size = 100;
  record.fingerprint = Fnv1a(kFnvOffset, Span(p.cache.substr(16, 20)));
  const std::string tail = p.cache.substr(36);
  record.tail.assign(Span(tail).begin(), Span(tail).end());
  const auto header = EncodeJournalHeader(record);
  p.journal.assign(reinterpret_cast<const char*>(header.data()), header.size());
  p.journal += tail;
  return p;
}

TEST(JournalFormat, HeaderFieldsSitWhereTheMapSays) {
  const Pair p = MakePair();
  ASSERT_EQ(p.journal.size(), 40u + 64u);
  EXPECT_EQ(p.journal.substr(0, 8), std::string("\x20\x71\x63\x6A\0\0\0\0", 8));
  EXPECT_EQ(GetLittleEndian(p.journal, 8, 8), 36u);
  EXPECT_EQ(GetLittleEndian(p.journal, 16, 8), 100u);
  EXPECT_EQ(GetLittleEndian(p.journal, 24, 8), Fnv1a(kFnvOffset, Span(p.cache.substr(16, 20))));
  // The checksum covers bytes 0 to 31 and then the saved bytes.
  EXPECT_EQ(GetLittleEndian(p.journal, 32, 8),
            Fnv1a(Fnv1a(kFnvOffset, Span(p.journal.substr(0, 32))), Span(p.journal.substr(40))));
  const std::optional<JournalRecord> decoded =
      DecodeJournalHeader(reinterpret_cast<const std::byte*>(p.journal.data()), Size(p.journal));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->index_offset, 36);
  EXPECT_EQ(decoded->file_size, 100);
  EXPECT_EQ(decoded->fingerprint, GetLittleEndian(p.journal, 24, 8));
}

TEST(JournalFormat, DecodeRefusesWhatNoJournalHolds) {
  const std::string good = MakePair().journal;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const struct {
    const char* what;
    std::string header;
    std::int64_t journal_size;
  } cases[] = {
      {"another magic", WithField(good, 3, 0x6B, 1), Size(good)},
      {"index offset inside the cache header", WithField(good, 8, 15, 8), Size(good)},
      {"file size below a count", WithField(WithField(good, 8, 16, 8), 16, 3, 8), Size(good)},
      {"index offset past size - 4", WithField(good, 8, 97, 8), Size(good)},
      {"one byte short", good, Size(good) - 1},
      {"one byte long", good, Size(good) + 1},
      // Sizes a sum would overflow.
      {"huge file size", WithField(good, 16, kMax, 8), Size(good)},
      {"huge both", WithField(WithField(good, 8, kMax - 4, 8), 16, kMax, 8), Size(good)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(
        DecodeJournalHeader(reinterpret_cast<const std::byte*>(c.header.data()), c.journal_size))
        << c.what;
  }
}

TEST(JournalFormat, FingerprintCoversUpTo4096BytesBeforeTheIndex) {
  const struct {
    std::int64_t index_offset, from, size;
  } cases[] = {{16, 16, 0}, {100, 16, 84}, {4112, 16, 4096}, {10000, 5904, 4096}};
  for (const auto& c : cases) {
    const ByteRange range = FingerprintRange(c.index_offset);
    EXPECT_EQ(range.offset, c.from) << c.index_offset;
    EXPECT_EQ(range.size, c.size) << c.index_offset;
  }
}

TEST(JournalFormat, MatchesOnlyTheCacheItWasTakenFrom) {
  const Pair p = MakePair();
  const struct {
    const char* what;
    std::string journal;
    std::string cache;
    JournalFit fit;
  } cases[] = {
      {"whole", p.journal, p.cache, JournalFit::kMatches},
      // An extension adds bytes behind the old index; the fingerprint stays.
      {"cache grown", p.journal, p.cache + "new tiles", JournalFit::kMatches},
      {"torn", p.journal.substr(0, p.journal.size() - 1), p.cache, JournalFit::kTorn},
      {"no header", p.journal.substr(0, 39), p.cache, JournalFit::kTorn},
      {"saved byte changed", testing::WithByte(p.journal, 50, 'x'), p.cache, JournalFit::kTorn},
      {"cache shorter", p.journal, p.cache.substr(0, 99), JournalFit::kOtherCache},
      {"tile byte before the index changed", p.journal, testing::WithByte(p.cache, 35, 'x'),
       JournalFit::kOtherCache},
  };
  for (const auto& c : cases) {
    JournalRecord record;
    EXPECT_EQ(
        CheckJournal(Reader(c.journal), Size(c.journal), Reader(c.cache), Size(c.cache), record),
        c.fit)
        << c.what;
    if (c.fit == JournalFit::kMatches) {
      EXPECT_EQ(record.index_offset, 36);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.tail.data()), record.tail.size()),
                p.cache.substr(36, 64));
    }
  }
  JournalRecord record;
  const ReadAt failing = [](void*, std::size_t, std::int64_t) { return false; };
  EXPECT_EQ(CheckJournal(failing, Size(p.journal), Reader(p.cache), Size(p.cache), record),
            JournalFit::kUnreadable);
}

TEST(JournalFormat, LiesBesideTheFileThePathNames) {
  const ResolveLinkFn no_link = [](const std::string&, std::string&) { return false; };
  const ResolveLinkFn link = [](const std::string&, std::string& target) {
    target = "/data/real.qcf";
    return true;
  };
  EXPECT_EQ(JournalPathOf("tiles.qcf", no_link), "tiles.qcf-journal");
  EXPECT_EQ(JournalPathOf("/a/link.qcf", link), "/data/real.qcf-journal");
}

}  // namespace
}  // namespace quilt::core
