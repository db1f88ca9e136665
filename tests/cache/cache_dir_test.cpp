// The tile key, the ordered index and its look-ups.
#include "cache/cache_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cache_files.h"
#include "quilt/quilt.h"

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

// Distinct keys in descending order, drawn to take the look-up down each of
// its roads: keys of one zoom level (low bits alike) close together and far
// apart, where a group's distances fit 32 bits as they are or only shifted;
// a run of such keys ending in a key just off their grid; keys of the
// deepest level far apart and keys anywhere in 64 bits, whose distances
// don't fit and send the look-up to the index; and the extremes.
std::vector<std::int64_t> DescendingKeys(int kind, std::size_t count, std::mt19937_64& random) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::vector<std::int64_t> keys;
  auto below = [&random](std::uint64_t n) {
    return static_cast<std::int64_t>(
        std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random));
  };
  while (keys.size() < count) {
    switch (kind) {
      case 0:  // zoom 11 ("t" in bits 18-19), among 4 * count names
        keys.push_back((below(4 * count) << 20) | (3 << 18));
        break;
      case 1:  // zoom 11 anywhere
      case 5:
        keys.push_back((below(std::uint64_t{1} << 20) << 20) | (3 << 18));
        break;
      case 2:  // zoom 20 anywhere
        keys.push_back((below(std::uint64_t{1} << 38) << 2) | 3);
        break;
      case 3:  // anywhere in 64 bits
        keys.push_back(static_cast<std::int64_t>(random()));
        break;
      case 4:  // runs at the extremes, around 0 and far from them
        for (std::int64_t k : {kMax, kMax - 1, kMin, kMin + 1, kMin + 2, std::int64_t{-1},
                               std::int64_t{0}, std::int64_t{1}}) {
          keys.push_back(k);
        }
        keys.push_back(below(64) - 32);
        keys.push_back(static_cast<std::int64_t>(random()));
        break;
    }
    std::sort(keys.begin(), keys.end(), std::greater<>());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  keys.resize(count);
  if (kind == 5) {
    // Zoom 11 anywhere, every 16th key one below the key before it: a run
    // of keys on one grid far apart, then a key just off the grid.
    for (std::size_t i = 16; i < count; i += 16) keys[i] = keys[i - 1] - 1;
  }
  return keys;
}

// Every key held, its neighbours, random keys and the extremes are found
// where a scan from the front finds them first (or not at all).
void ExpectScanPositions(const TCasheDir& dir, const ReferenceIndex& reference,
                         std::mt19937_64& random) {
  ASSERT_EQ(static_cast<std::size_t>(dir.Count()), reference.entries.size());
  std::map<std::int64_t, std::int32_t> first;
  for (std::size_t i = 0; i < reference.entries.size(); ++i)
    first.emplace(reference.entries[i].Key, static_cast<std::int32_t>(i));
  std::vector<std::int64_t> queries = {std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max(), -1, 0, 1};
  for (const TCasheEntry& e : reference.entries) {
    queries.push_back(e.Key);
    // Neighbours wrap at the extremes, which are queried anyway.
    queries.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(e.Key) - 1));
    queries.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(e.Key) + 1));
  }
  for (int i = 0; i < 200; ++i) {
    queries.push_back(static_cast<std::int64_t>(random()));
    queries.push_back(static_cast<std::int64_t>(random() >> 24));  // among tile keys
  }
  for (std::int64_t key : queries) {
    const auto at = first.find(key);
    ASSERT_EQ(dir.IndexOfKey(key).value_or(-1), at == first.end() ? -1 : at->second) << key;
  }
}

constexpr std::size_t kSizes[] = {1, 15, 16, 17, 129, 2100};
constexpr int kKinds = 6;

// The loaded index, with equal keys in runs across group boundaries, after
// batches, insertions and deletions.
TEST(CasheDir, LookUpsOfEveryKindOfKeyMatchTheScan) {
  std::mt19937_64 random(11);
  for (int kind = 0; kind < kKinds; ++kind) {
    for (std::size_t size : kSizes) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", " + std::to_string(size) + " keys");
      const std::vector<std::int64_t> keys = DescendingKeys(kind, size, random);
      TCasheDir dir;
      ReferenceIndex reference;
      std::vector<TCasheEntry> batch;
      std::int64_t offset = 0;
      for (std::int64_t key : keys) {
        // One to three entries of each key, the runs up to 3 * 16 long.
        const int copies = kind == 0 && key % 3 == 0 ? 1 + static_cast<int>(random() % 48)
                                                     : 1 + static_cast<int>(random() % 3);
        for (int c = 0; c < copies; ++c) batch.push_back(TCasheEntry{key, offset++, 1});
      }
      std::shuffle(batch.begin(), batch.end(), random);
      for (const TCasheEntry& e : batch) reference.Add(e.Key, e.Offset, e.Size);
      dir.AddEntries(batch);
      ExpectScanPositions(dir, reference, random);

      for (int change = 0; change < 3; ++change) {
        const auto position = static_cast<std::int32_t>(random() % reference.entries.size());
        dir.Delete(position);
        reference.entries.erase(reference.entries.begin() + position);
        const std::int64_t key = keys[random() % keys.size()];
        ASSERT_EQ(dir.AddEntry(key, offset, 1), reference.Add(key, offset, 1));
        ++offset;
        ExpectScanPositions(dir, reference, random);
      }
    }
  }
}

// An ordered index searched in place in the file, then copied into memory by
// a deletion and an insertion.
TEST(CasheDir, LookUpsInAMappedIndexMatchTheScan) {
  cache_test::ScratchDir scratch;
  const std::string path = scratch / "c.qcf";
  std::mt19937_64 random(12);
  for (int kind = 0; kind < kKinds; ++kind) {
    for (std::size_t size : kSizes) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", " + std::to_string(size) + " keys");
      ReferenceIndex reference;
      std::vector<cache_test::RawEntry> stored;
      for (std::int64_t key : DescendingKeys(kind, size, random)) {
        stored.push_back({key, 16, 1});
        reference.entries.push_back(TCasheEntry{key, 16, 1});
      }
      ASSERT_TRUE(cache_test::WriteFile(path, cache_test::CacheBytes("x", stored)));
      quilt_cache* handle = _ConnectToCashe(path.c_str());
      ASSERT_NE(handle, nullptr);
      TCasheDir& dir = *reinterpret_cast<TCasheDir*>(handle);
      EXPECT_TRUE(dir.IsMapped());
      ExpectScanPositions(dir, reference, random);

      const auto position = static_cast<std::int32_t>(random() % reference.entries.size());
      dir.Delete(position);
      reference.entries.erase(reference.entries.begin() + position);
      EXPECT_FALSE(dir.IsMapped());
      ExpectScanPositions(dir, reference, random);
      const std::int64_t key = stored[random() % stored.size()].key;
      ASSERT_EQ(dir.AddEntry(key, 17, 1), reference.Add(key, 17, 1));
      ExpectScanPositions(dir, reference, random);
      _DisconnectCashe(handle);
    }
  }
}

}  // namespace
