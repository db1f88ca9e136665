// Opening cache files: the exports, damaged files and exclusive opening.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache_dir.h"
#include "cache_files.h"
#include "platform/file.h"
#include "quilt/quilt.h"

namespace {

using namespace cache_test;
using quilt::cache::TCasheDir;
using quilt::cache::TileKey;

quilt::cache::TCasheDir* Dir(quilt_cache* handle) {
  return reinterpret_cast<quilt::cache::TCasheDir*>(handle);
}

std::string AsText(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(ConnectToCashe, LoadsAnAscendingIndexInDescendingOrder) {
  ScratchDir dir;
  // Three tiles "AAA", "BB", "C" at 16, 19, 21; index stored smallest key first.
  const Bytes data = "AAABBC";
  const std::vector<RawEntry> ascending = {
      {TileKey("tq"), 16, 3}, {TileKey("tr"), 19, 2}, {TileKey("t"), 21, 1}};
  WriteFile(dir / "c.qcf", CacheBytes(data, ascending));

  quilt_cache* handle = _ConnectToCashe((dir / "c.qcf").c_str());
  ASSERT_NE(handle, nullptr);
  TCasheDir& cache = *Dir(handle);
  ASSERT_EQ(cache.Count(), 3);
  EXPECT_EQ(cache.Entry(0)->Key, TileKey("t"));
  EXPECT_EQ(cache.Entry(1)->Key, TileKey("tr"));
  EXPECT_EQ(cache.Entry(2)->Key, TileKey("tq"));
  EXPECT_TRUE(cache.IsOpen());

  // The mosaic's road: look up, then read the tile at its entry.
  const std::optional<std::int32_t> at = cache.IndexOfName("tr");
  ASSERT_EQ(at, 1);
  std::vector<std::byte> bytes;
  ASSERT_TRUE(cache.ReadTile(*at, bytes));
  EXPECT_EQ(AsText(bytes), "BB");

  ASSERT_TRUE(cache.ReadTile(*cache.IndexOfName("tq"), bytes));
  EXPECT_EQ(AsText(bytes), "AAA");
  EXPECT_FALSE(cache.ReadTile(3, bytes));
  _DisconnectCashe(handle);
}

// The first position of `key` in `entries` by a plain scan, as positions are defined.
std::optional<std::int32_t> ScanFor(const std::vector<RawEntry>& entries, std::int64_t key) {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].key == key) return static_cast<std::int32_t>(i);
  return std::nullopt;
}

// An index in descending key order without duplicates is searched in place;
// any other is loaded and settled. Either way every key is found where a
// scan of the settled index finds it, keys between and around them are
// absent, and a change after connecting keeps the positions right. Sizes up
// to a few thousand entries take the look-up through several summary levels.
TEST(ConnectToCashe, OrderedIndexIsSearchedInPlaceWithTheScansPositions) {
  ScratchDir dir;
  struct Case {
    const char* what;
    std::vector<RawEntry> stored;   // as in the file
    std::vector<RawEntry> settled;  // the index after connecting
    bool mapped;
  };
  // Keys 10, 20, ... stored descending; the ascending and duplicated copies
  // of them settle into the same descending order.
  auto descending = [](int count, int step) {
    std::vector<RawEntry> entries;
    for (int i = count; i >= 1; --i) entries.push_back({std::int64_t{i} * step, 16 + i % 7, 1});
    return entries;
  };
  std::vector<Case> cases;
  for (int count : {1, 2, 7, 8, 9, 64, 65, 513, 4100}) {
    cases.push_back({"descending", descending(count, 10), descending(count, 10), true});
  }
  {
    std::vector<RawEntry> ascending = descending(300, 10);
    std::reverse(ascending.begin(), ascending.end());
    cases.push_back({"ascending", ascending, descending(300, 10), false});
  }
  {
    // A duplicate key: loaded; the entry stored first comes second (the one
    // added last goes in front of an equal key).
    std::vector<RawEntry> stored = descending(100, 10);
    stored.insert(stored.begin() + 50, RawEntry{stored[50].key, 23, 1});
    std::vector<RawEntry> settled = stored;
    std::swap(settled[50], settled[51]);
    cases.push_back({"duplicate", stored, settled, false});
  }
  for (const Case& c : cases) {
    const std::string what = std::string(c.what) + " " + std::to_string(c.stored.size());
    const std::string path = dir / "c.qcf";
    WriteFile(path, CacheBytes("0123456789", c.stored));
    quilt_cache* handle = _ConnectToCashe(path.c_str());
    ASSERT_NE(handle, nullptr) << what;
    TCasheDir& cache = *Dir(handle);
    EXPECT_EQ(cache.IsMapped(), c.mapped) << what;
    ASSERT_EQ(cache.Count(), static_cast<std::int32_t>(c.settled.size())) << what;
    for (std::size_t i = 0; i < c.settled.size(); ++i) {
      const auto entry = cache.Entry(static_cast<std::int32_t>(i));
      ASSERT_TRUE(entry) << what;
      EXPECT_EQ((RawEntry{entry->Key, entry->Offset, entry->Size}), c.settled[i])
          << what << " " << i;
    }
    for (std::int64_t key = 0; key <= static_cast<std::int64_t>(c.stored.size()) * 10 + 11; ++key) {
      ASSERT_EQ(cache.IndexOfKey(key), ScanFor(c.settled, key)) << what << " key " << key;
    }
    // A change goes to the loaded index and the look-ups follow it.
    std::vector<RawEntry> changed = c.settled;
    const std::int32_t at = cache.AddEntry(15, 16, 1);
    const auto place =
        std::find_if(changed.begin(), changed.end(), [](const RawEntry& e) { return e.key <= 15; });
    EXPECT_EQ(at, place - changed.begin()) << what;
    changed.insert(place, RawEntry{15, 16, 1});
    EXPECT_FALSE(cache.IsMapped()) << what;
    for (std::int64_t key = 0; key <= 40; ++key) {
      ASSERT_EQ(cache.IndexOfKey(key), ScanFor(changed, key)) << what << " changed, key " << key;
    }
    _DisconnectCashe(handle);
  }
}

// An entry with a negative offset or size makes the file no cache, in order or not.
TEST(ConnectToCashe, RefusesANegativeOffsetOrSizeInAnOrderedIndex) {
  ScratchDir dir;
  const std::vector<std::vector<RawEntry>> indexes = {
      {{30, 16, 1}, {20, -1, 1}, {10, 16, 1}},
      {{30, 16, 1}, {20, 16, -1}, {10, 16, 1}},
      {{10, 16, 1}, {20, -1, 1}, {30, 16, 1}},
  };
  for (const auto& index : indexes) {
    WriteFile(dir / "c.qcf", CacheBytes("0123456789", index));
    EXPECT_EQ(_ConnectToCashe((dir / "c.qcf").c_str()), nullptr);
  }
}

TEST(ConnectToCashe, EmptyCacheAndTrailingBytesOpen) {
  ScratchDir dir;
  // The 20-byte cache without tiles: magic, index offset 16, count 0.
  const Bytes empty = CacheBytes("", {});
  ASSERT_EQ(empty.size(), 20u);
  WriteFile(dir / "empty", empty);
  quilt_cache* handle = _ConnectToCashe((dir / "empty").c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Dir(handle)->Count(), 0);
  EXPECT_EQ(Dir(handle)->IndexOfName("t"), std::nullopt);
  EXPECT_EQ(Dir(handle)->IndexOfName(""), std::nullopt);
  _DisconnectCashe(handle);

  // A reader doesn't need the index to end the file.
  WriteFile(dir / "trailing", CacheBytes("xy", {{TileKey("t"), 16, 2}}) + "junk");
  handle = _ConnectToCashe((dir / "trailing").c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Dir(handle)->IndexOfName("t"), 0);
  _DisconnectCashe(handle);
}

TEST(ConnectToCashe, EntryPastTheEndIsKeptAndFailsWhenRead) {
  ScratchDir dir;
  // File: 16 header + 4 data + 4 count + 2 * 20 = 64 bytes. The second
  // entry's 100 bytes from offset 16 reach past byte 64.
  WriteFile(dir / "c", CacheBytes("abcd", {{TileKey("tq"), 16, 4}, {TileKey("t"), 16, 100}}));
  quilt_cache* handle = _ConnectToCashe((dir / "c").c_str());
  ASSERT_NE(handle, nullptr);
  TCasheDir& cache = *Dir(handle);
  ASSERT_EQ(cache.Count(), 2);
  std::vector<std::byte> bytes;
  EXPECT_FALSE(cache.ReadTile(*cache.IndexOfName("t"), bytes));
  std::string tile(100, '\0');
  EXPECT_FALSE(quilt::platform::OpenPlainRead(dir / "c").ReadAt(tile.data(), tile.size(), 16));
  ASSERT_TRUE(cache.ReadTile(*cache.IndexOfName("tq"), bytes));
  EXPECT_EQ(AsText(bytes), "abcd");
  _DisconnectCashe(handle);
}

TEST(ConnectToCashe, RefusesFilesThatAreNoCompleteCache) {
  // A good file of 64 bytes: header, "abcd", count 2 at 20, entries at 24 and 44.
  const Bytes good = CacheBytes("abcd", {{TileKey("t"), 16, 2}, {TileKey("tq"), 18, 2}});
  ASSERT_EQ(good.size(), 64u);
  struct Case {
    const char* what;
    Bytes file;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"magic only", good.substr(0, 8)},
      {"header cut", good.substr(0, 12)},
      {"first magic byte", WithByte(good, 0, 0x21)},
      {"fourth magic byte", WithByte(good, 3, 0x67)},
      {"nonzero byte 4", WithByte(good, 4, 1)},
      {"nonzero byte 7", WithByte(good, 7, '\x80')},
      {"index offset 0 (interrupted build)", WithField(good, 8, 0, 8)},
      {"index offset inside the header", WithField(good, 8, 12, 8)},
      {"index offset at the end", WithField(good, 8, 64, 8)},
      {"index offset past the end", WithField(good, 8, 1000, 8)},
      {"index offset with the sign bit", WithField(good, 8, 0x8000000000000010ull, 8)},
      {"count field cut", WithField(good, 8, 62, 8)},
      {"count one too many", WithField(good, 20, 3, 4)},
      {"count huge", WithField(good, 20, 0x7FFFFFFF, 4)},
      {"count negative", WithField(good, 20, 0xFFFFFFFF, 4)},
      {"last entry cut", good.substr(0, 63)},
      {"second entry cut", good.substr(0, 50)},
      {"negative size", WithField(good, 44 + 16, 0xFFFFFFFE, 4)},
      {"negative offset", WithField(good, 24 + 8, 0xFFFFFFFFFFFFFFF0ull, 8)},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    WriteFile(dir / "c", c.file);
    quilt_cache* handle = _ConnectToCashe((dir / "c").c_str());
    EXPECT_EQ(handle, nullptr) << c.what;
    _DisconnectCashe(handle);
    EXPECT_EQ(ReadFile(dir / "c"), c.file) << c.what << ": the file must stay as it was";
  }
  // The untouched file opens: the table damages one thing at a time.
  WriteFile(dir / "c", good);
  quilt_cache* handle = _ConnectToCashe((dir / "c").c_str());
  EXPECT_NE(handle, nullptr);
  _DisconnectCashe(handle);
}

TEST(ConnectToCashe, RefusesWhatCantBeOpenedForWriting) {
  ScratchDir dir;
  EXPECT_EQ(_ConnectToCashe((dir / "missing").c_str()), nullptr);
  EXPECT_EQ(_ConnectToCashe(dir.path().c_str()), nullptr);
  EXPECT_EQ(_ConnectToCashe(nullptr), nullptr);
  EXPECT_EQ(_ConnectToCashe(""), nullptr);
  WriteFile(dir / "readonly", CacheBytes("", {}));
  std::filesystem::permissions(dir / "readonly", kReadOnly);
  EXPECT_EQ(_ConnectToCashe((dir / "readonly").c_str()), nullptr);
}

TEST(ConnectToCashe, HoldsTheFileWithoutSharing) {
  ScratchDir dir;
  const std::string path = dir / "c";
  WriteFile(path, CacheBytes("x", {{TileKey("t"), 16, 1}}));
  quilt_cache* first = _ConnectToCashe(path.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(_ConnectToCashe(path.c_str()), nullptr);
  EXPECT_FALSE(quilt::platform::OpenExclusive(path, quilt::platform::Access::kRead).IsOpen());
  _DisconnectCashe(first);
  quilt_cache* second = _ConnectToCashe(path.c_str());
  EXPECT_NE(second, nullptr);
  _DisconnectCashe(second);
  _DisconnectCashe(nullptr);

  // Opening another file through the same object lets go of the first.
  WriteFile(dir / "d", CacheBytes("", {}));
  TCasheDir cache;
  ASSERT_TRUE(cache.Open(path));
  ASSERT_TRUE(cache.Open(dir / "d"));
  EXPECT_EQ(cache.Count(), 0);
  EXPECT_TRUE(quilt::platform::OpenExclusive(path, quilt::platform::Access::kRead).IsOpen());
  // A failed open leaves the object closed.
  EXPECT_FALSE(cache.Open(dir / "missing"));
  EXPECT_FALSE(cache.IsOpen());
}

}  // namespace
