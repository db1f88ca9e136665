// The tile key, the ordered index and its look-ups.
#include "cache/cache_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using quilt::cache::TCasheDir;
using quilt::cache::TCasheEntry;
using quilt::cache::TileKey;

constexpr std::int64_t P(int bits) { return std::int64_t{1} << bits; }

TEST(TileKey, PacksTwoBitsPerLetterFromTheLast) {
  struct Case {
    std::string name;
    std::int64_t key;
  };
  const Case cases[] = {
      {"t", 3 * P(38)},
      {"tq", 3 * P(36)},
      {"tr", P(38) + 3 * P(36)},
      {"tqrs", 2 * P(38) + P(36) + 3 * P(32)},
      {"TQRS", 2 * P(38) + P(36) + 3 * P(32)},  // only the low two bits of a code count
      {std::string("t").append(19, 'q'), 3},
      {std::string(20, 't'), P(40) - 1},
      {"", 0},
      // Other characters give (code - 1) mod 4: "a" 0x61 -> 0, "0" 0x30 -> 3, "." 0x2E -> 1.
      {"a", 0},
      {"0", 3 * P(38)},
      {"t.", 3 * P(36) + P(38)},
      // A byte above 0x7F: 0xF2 - 0x71 = 0x81 -> 1.
      {"\xF2", P(38)},
  };
  for (const Case& c : cases) EXPECT_EQ(TileKey(c.name), c.key) << c.name;
}

TEST(TileKey, NamesLongerThanTwentyLettersHaveNoKey) {
  EXPECT_EQ(TileKey(std::string(21, 'q')), quilt::cache::kNoKey);
  EXPECT_EQ(TileKey(std::string("t").append(25, 's')), quilt::cache::kNoKey);

  TCasheDir dir;
  EXPECT_EQ(dir.AddTile(std::string(21, 't'), 5, 16), std::nullopt);
  EXPECT_EQ(dir.Count(), 0);
  // A stored key of -1 is not found through a name without a key.
  dir.AddEntry(quilt::cache::kNoKey, 16, 1);
  EXPECT_EQ(dir.IndexOfName(std::string(21, 't')), std::nullopt);
  // The 20 trailing letters alone do name a tile.
  dir.AddTile(std::string(20, 'q'), 1, 16);
  EXPECT_EQ(dir.IndexOfName(std::string(20, 'q')), 0);
  EXPECT_EQ(dir.IndexOfName(std::string(21, 'q')), std::nullopt);
}

TEST(CasheDir, InsertsInDescendingOrderNewestFirstAmongEquals) {
  TCasheDir dir;
  EXPECT_EQ(dir.AddTile("tq", 10, 16), 0);
  EXPECT_EQ(dir.AddTile("t", 11, 26), 0);   // greatest key goes in front
  EXPECT_EQ(dir.AddTile("tr", 12, 37), 1);  // between t and tq
  ASSERT_EQ(dir.Count(), 3);
  EXPECT_EQ(dir.Entry(0)->Key, 3 * P(38));
  EXPECT_EQ(dir.Entry(1)->Key, P(38) + 3 * P(36));
  EXPECT_EQ(dir.Entry(2)->Key, 3 * P(36));

  // A second tr goes in front of the first and is the one found.
  EXPECT_EQ(dir.AddTile("tr", 13, 99), 1);
  EXPECT_EQ(dir.IndexOfName("tr"), 1);
  EXPECT_EQ(dir.Entry(1)->Offset, 99);
  EXPECT_EQ(dir.Entry(2)->Offset, 37);
  EXPECT_EQ(dir.IndexOfName("TR"), 1);
  EXPECT_EQ(dir.IndexOfName("ts"), std::nullopt);
  EXPECT_EQ(dir.IndexOfName("tqq"), std::nullopt);
}

TEST(CasheDir, EntryAndDeleteOutsideTheIndexDoNothing) {
  TCasheDir dir;
  EXPECT_EQ(dir.Entry(0), std::nullopt);
  dir.AddTile("t", 1, 16);
  dir.AddTile("tq", 2, 17);
  for (std::int32_t position : {-1, 2, INT32_MAX, INT32_MIN}) {
    EXPECT_EQ(dir.Entry(position), std::nullopt) << position;
    dir.Delete(position);
    EXPECT_EQ(dir.Count(), 2) << position;
  }
  dir.Delete(0);
  ASSERT_EQ(dir.Count(), 1);
  EXPECT_EQ(dir.Entry(0)->Size, 2);
  EXPECT_EQ(dir.IndexOfName("t"), std::nullopt);
}

// The index built by the straightforward scans: insertion walks from the end
// toward the front past every key <= the new one; look-up scans from the front.
struct ReferenceIndex {
  std::vector<TCasheEntry> entries;
  std::int32_t Add(std::int64_t key, std::int64_t offset, std::int32_t size) {
    std::int32_t at = static_cast<std::int32_t>(entries.size()) - 1;
    while (at >= 0 && entries[static_cast<std::size_t>(at)].Key <= key) --at;
    entries.insert(entries.begin() + (at + 1), TCasheEntry{key, offset, size});
    return at + 1;
  }
  std::int32_t Find(std::int64_t key) const {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].Key == key) return static_cast<std::int32_t>(i);
    }
    return -1;
  }
};

void ExpectSameIndex(const TCasheDir& dir, const ReferenceIndex& reference) {
  ASSERT_EQ(static_cast<std::size_t>(dir.Count()), reference.entries.size());
  for (std::int32_t i = 0; i < dir.Count(); ++i) {
    const TCasheEntry& want = reference.entries[static_cast<std::size_t>(i)];
    ASSERT_EQ(dir.Entry(i)->Key, want.Key) << i;
    ASSERT_EQ(dir.Entry(i)->Offset, want.Offset) << i;
  }
  for (std::int64_t key = -1; key <= 40; ++key) {
    ASSERT_EQ(dir.IndexOfKey(key).value_or(-1), reference.Find(key)) << key;
  }
}

// Few distinct keys, so that equal keys are common; the offset tells equal
// entries apart.
TEST(CasheDir, PositionsMatchTheLinearScans) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int64_t> key(0, 40);
  for (int round = 0; round < 20; ++round) {
    TCasheDir dir;
    ReferenceIndex reference;
    for (std::int64_t offset = 0; offset < 200; ++offset) {
      const std::int64_t k = key(random);
      ASSERT_EQ(dir.AddEntry(k, offset, 1), reference.Add(k, offset, 1)) << k;
    }
    ExpectSameIndex(dir, reference);

    // A batch lands exactly where one insertion after the other would put it.
    std::vector<TCasheEntry> batch;
    for (std::int64_t offset = 1000; offset < 1000 + 150; ++offset) {
      batch.push_back(TCasheEntry{key(random), offset, 1});
      reference.Add(batch.back().Key, offset, 1);
    }
    dir.AddEntries(batch);
    ExpectSameIndex(dir, reference);
  }
}

TEST(CasheDir, BatchesInEveryOrder) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> existing, batch;
  };
  const Case cases[] = {
      {"descending onto nothing", {}, {9, 7, 5, 1}},
      {"ascending onto nothing", {}, {1, 5, 7, 9}},
      {"descending below the old ones", {20, 10}, {9, 3}},
      {"descending but one equals the last old key", {20, 10}, {10, 3}},
      {"equal run", {5}, {5, 5, 5}},
      {"interleaved", {30, 20, 10}, {25, 35, 5, 20}},
      {"empty batch", {3, 2}, {}},
  };
  for (const Case& c : cases) {
    TCasheDir dir;
    ReferenceIndex reference;
    std::int64_t offset = 0;
    for (std::int64_t k : c.existing) {
      dir.AddEntry(k, offset, 0);
      reference.Add(k, offset++, 0);
    }
    std::vector<TCasheEntry> batch;
    for (std::int64_t k : c.batch) {
      batch.push_back(TCasheEntry{k, offset, 0});
      reference.Add(k, offset++, 0);
    }
    dir.AddEntries(batch);
    SCOPED_TRACE(c.what);
    ExpectSameIndex(dir, reference);
  }
}

}  // namespace
