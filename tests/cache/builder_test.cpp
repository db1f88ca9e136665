// The builder: what it packs, in which order, and what it leaves alone.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cache/cache_dir.h"
#include "cache_files.h"
#include "platform/file.h"
#include "quilt/quilt.h"

namespace {

using namespace cache_test;
using quilt::cache::TileKey;

std::int32_t Build(const ScratchDir& dir, const std::string& cache = "cache.qcf") {
  return _CreateCompactCashe((dir / "store").c_str(), (dir / cache).c_str());
}

// Names in a folder in the order the system lists them, "." and ".." left out.
std::vector<std::string> Listed(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& item : quilt::platform::ListDirectory(folder)) {
    if (item.name != "." && item.name != "..") names.push_back(item.name);
  }
  return names;
}

// Every entry's bytes are the contents of the tile file its key names.
void ExpectEntriesHold(const Bytes& file, const ParsedCache& parsed,
                       const std::map<std::int64_t, Bytes>& tiles) {
  ASSERT_EQ(parsed.entries.size(), tiles.size());
  for (const RawEntry& e : parsed.entries) {
    ASSERT_TRUE(tiles.contains(e.key)) << e.key;
    EXPECT_EQ(file.substr(static_cast<std::size_t>(e.offset), static_cast<std::size_t>(e.size)),
              tiles.at(e.key))
        << e.key;
  }
}

void ExpectDescending(const ParsedCache& parsed) {
  for (std::size_t i = 1; i < parsed.entries.size(); ++i) {
    EXPECT_GT(parsed.entries[i - 1].key, parsed.entries[i].key) << i;
  }
}

TEST(CreateCompactCashe, WithoutStoreWritesTheEmptyCache) {
  ScratchDir dir;
  ASSERT_EQ(Build(dir), 0);
  EXPECT_EQ(ReadFile(dir / "cache.qcf"), CacheBytes("", {}));  // 20 bytes, index offset 16
  quilt_cache* handle = _ConnectToCashe((dir / "cache.qcf").c_str());
  EXPECT_NE(handle, nullptr);
  _DisconnectCashe(handle);
}

TEST(CreateCompactCashe, PacksZoomOneThenZoomTwoInListingOrder) {
  ScratchDir dir;
  const std::map<std::string, Bytes> files = {
      {"1/t.jpg", "world"}, {"2/tq.jpg", "upper left"}, {"2/tr.jpg", "upper right!"},
      {"2/ts.png", "lr"},   {"2/tt.jpg", ""},           {"2/tq.png", "same name as tq.jpg"},
  };
  for (const auto& [name, bytes] : files) WriteFile(dir / ("store/" + name), bytes);
  std::filesystem::create_directories(dir / "store/2/tqrs.dir");    // a folder is no tile
  std::filesystem::permissions(dir / "store/2/tr.jpg", kReadOnly);  // read access suffices

  ASSERT_EQ(Build(dir), 0);

  // Expected data: zoom 1, then zoom 2 in listing order, each tile name once
  // (the first of tq.jpg and tq.png that the listing yields).
  Bytes data;
  std::map<std::int64_t, Bytes> tiles;
  std::vector<std::int64_t> offsets;
  for (const std::string zoom : {"1", "2"}) {
    for (const std::string& name : Listed(dir / ("store/" + zoom))) {
      const std::string path = zoom + "/" + name;
      if (!files.contains(path)) continue;
      const std::int64_t key = TileKey(name.substr(0, name.size() - 4));
      if (tiles.contains(key)) continue;
      tiles[key] = files.at(path);
      data += files.at(path);
    }
  }
  ASSERT_EQ(tiles.size(), 5u);
  const Bytes file = ReadFile(dir / "cache.qcf");
  const ParsedCache parsed = Parse(file);
  EXPECT_EQ(file.substr(16, data.size()), data);
  EXPECT_EQ(file.substr(16, 5), "world");
  EXPECT_EQ(parsed.index_offset, 16 + data.size());
  EXPECT_EQ(parsed.index_end, file.size());  // nothing follows the index
  ExpectDescending(parsed);
  ExpectEntriesHold(file, parsed, tiles);
  // The empty tile has size 0 and the offset of the bytes that follow it.
  for (const RawEntry& e : parsed.entries) {
    if (e.key == TileKey("tt")) {
      EXPECT_EQ(e.size, 0);
      const bool next_tile_starts_there =
          std::any_of(parsed.entries.begin(), parsed.entries.end(),
                      [&](const RawEntry& o) { return o.size > 0 && o.offset == e.offset; });
      EXPECT_TRUE(next_tile_starts_there ||
                  e.offset == static_cast<std::int64_t>(parsed.index_offset));
    }
  }
}

TEST(CreateCompactCashe, ExtensionAddsOnlyNewTilesAndARerunChangesNothing) {
  ScratchDir dir;
  WriteFile(dir / "store/1/t.jpg", "zoom one");
  WriteFile(dir / "store/3/tqr.jpg", "zoom three");
  ASSERT_EQ(Build(dir), 0);
  const Bytes before = ReadFile(dir / "cache.qcf");
  const ParsedCache old_index = Parse(before);

  // New tiles, and a changed old tile that must not be packed again.
  WriteFile(dir / "store/1/t.jpg", "changed, not repacked");
  WriteFile(dir / "store/2/ts.jpg", "new at two");
  WriteFile(dir / "store/3/tqq.jpg", "new at three");
  ASSERT_EQ(Build(dir), 0);
  const Bytes after = ReadFile(dir / "cache.qcf");
  const ParsedCache index = Parse(after);

  // Old tile bytes stay; new ones start where the old index stood, zoom 2 first.
  EXPECT_EQ(after.substr(0, 8), before.substr(0, 8));
  EXPECT_EQ(after.substr(16, 18), before.substr(16, 18));
  EXPECT_EQ(after.substr(old_index.index_offset, 22), "new at twonew at three");
  EXPECT_EQ(index.index_offset, 16u + 8 + 10 + 10 + 12);
  EXPECT_EQ(index.index_end, after.size());
  ExpectDescending(index);
  ExpectEntriesHold(after, index,
                    {{TileKey("t"), "zoom one"},
                     {TileKey("tqr"), "zoom three"},
                     {TileKey("ts"), "new at two"},
                     {TileKey("tqq"), "new at three"}});
  for (const RawEntry& e : old_index.entries) {
    EXPECT_NE(std::find(index.entries.begin(), index.entries.end(), e), index.entries.end());
  }

  // Nothing new: the index is written again at the same place, byte for byte.
  ASSERT_EQ(Build(dir), 0);
  EXPECT_EQ(ReadFile(dir / "cache.qcf"), after);
}

TEST(CreateCompactCashe, PacksOnlyFilesNamedAsTiles) {
  ScratchDir dir;
  // "x" is 0x78, which gives the quarter of "t": without the name check this
  // junk file takes the key of tqrs and, when listed first, shadows it.
  WriteFile(dir / "store/4/xqrs.ini", "junk sharing the key of tqrs");
  WriteFile(dir / "store/4/tqrs.jpg", "the real tqrs");
  WriteFile(dir / "store/4/tqrt.png", "a map tile");
  // Left out: not named as a tile, longer than the key holds, in upper case
  // (the key ignores case, so TQRS.jpg would take tqrs's key), another
  // extension (a .tmp of a tile's name likewise) or a name of another level.
  std::vector<std::string> junk = {"abcd",      "xy",       "desktop.ini", "Thumbs.db",
                                   "tqrs.jpeg", "tqxs.jpg", "qtrs.jpg",    ".jpg",
                                   "TQRR.jpg",  "TQRT.JPG", "tqrq.JPG",    "tqrs.tmp",
                                   "tqrs.webp", "t.jpg",    "tqr.jpg",     "tqrst.jpg"};
#if !defined(_WIN32)
  // Case twins of a tile are one file where names ignore case.
  junk.insert(junk.end(), {"TQRS.jpg", "tqrs.JPG"});
#endif
  for (const std::string& name : junk) WriteFile(dir / ("store/4/" + name), "junk");
  WriteFile(dir / ("store/4/t" + std::string(20, 'q') + ".jpg"), "21 letters: no key");
  ASSERT_EQ(Build(dir), 0);
  const Bytes file = ReadFile(dir / "cache.qcf");
  const ParsedCache parsed = Parse(file);
  ExpectEntriesHold(file, parsed,
                    {{TileKey("tqrt"), "a map tile"}, {TileKey("tqrs"), "the real tqrs"}});
}

TEST(CreateCompactCashe, VisitsOnlyTheFoldersOneToTwenty) {
  ScratchDir dir;
  for (const char* folder : {"0", "21", "01", "-1", "+1", "1 ", "020"}) {
    WriteFile(dir / ("store/" + std::string(folder) + "/tq.jpg"), "not visited");
  }
  // A tile of folder 20 has a name of 20 letters.
  const std::string deepest = "t" + std::string(19, 'r');
  WriteFile(dir / ("store/20/" + deepest + ".jpg"), "visited");
  ASSERT_EQ(Build(dir), 0);
  const Bytes file = ReadFile(dir / "cache.qcf");
  const ParsedCache parsed = Parse(file);
  ASSERT_EQ(parsed.entries.size(), 1u);
  EXPECT_EQ(parsed.entries[0], (RawEntry{TileKey(deepest), 16, 7}));
}

TEST(CreateCompactCashe, SkipsPipesAndTilesHeldElsewhere) {
  ScratchDir dir;
  WriteFile(dir / "store/2/tq.jpg", "held");
  WriteFile(dir / "store/2/tr.jpg", "free");
  MakeFifo(dir / "store/2/ts.jpg");  // opening it would block (none on Windows)
  {
    quilt::platform::File held =
        quilt::platform::OpenExclusive(dir / "store/2/tq.jpg", quilt::platform::Access::kRead);
    ASSERT_TRUE(held.IsOpen());
    ASSERT_EQ(Build(dir), 0);
    const ParsedCache parsed = Parse(ReadFile(dir / "cache.qcf"));
    ASSERT_EQ(parsed.entries.size(), 1u);
    EXPECT_EQ(parsed.entries[0].key, TileKey("tr"));
  }
  // Once let go, a later build adds it.
  ASSERT_EQ(Build(dir), 0);
  const Bytes file = ReadFile(dir / "cache.qcf");
  ExpectEntriesHold(file, Parse(file), {{TileKey("tr"), "free"}, {TileKey("tq"), "held"}});
}

TEST(CreateCompactCashe, LeavesFilesItCantUseUnchanged) {
  ScratchDir dir;
  WriteFile(dir / "store/1/t.jpg", "tile");
  const Bytes cache = CacheBytes("x", {{TileKey("tq"), 16, 1}});
  struct Case {
    const char* what;
    Bytes file;
  };
  const Case cases[] = {
      {"not a cache", "just some text, longer than twenty bytes"},
      {"empty file", ""},
      {"nonzero byte 5", WithByte(cache, 5, 1)},
      {"index offset 0 (interrupted build)", WithField(cache, 8, 0, 8)},
      {"count past the end", WithField(cache, 17, 2, 1)},
      {"index cut", cache.substr(0, cache.size() - 1)},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "c", c.file);
    EXPECT_EQ(Build(dir, "c"), -1) << c.what;
    EXPECT_EQ(ReadFile(dir / "c"), c.file) << c.what;
  }

  // Held by a connected handle: -1, unchanged; after disconnecting it is extended.
  WriteFile(dir / "c", cache);
  quilt_cache* handle = _ConnectToCashe((dir / "c").c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Build(dir, "c"), -1);
  _DisconnectCashe(handle);
  EXPECT_EQ(ReadFile(dir / "c"), cache);
  ASSERT_EQ(Build(dir, "c"), 0);
  const Bytes extended = ReadFile(dir / "c");
  EXPECT_EQ(Parse(extended).entries.size(), 2u);

  // A cache file that can't be created.
  EXPECT_EQ(Build(dir, "no/such/folder/c"), -1);
  EXPECT_EQ(_CreateCompactCashe((dir / "store").c_str(), dir.path().c_str()), -1);
  EXPECT_EQ(_CreateCompactCashe((dir / "store").c_str(), nullptr), -1);
}

#if !defined(_WIN32)  // a file size limit (rlimit)
// Files of this process can't grow past `bytes` while it lives: writes
// beyond fail (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

TEST(CreateCompactCashe, AFailedWriteFailsTheBuildAndKeepsTheOldCache) {
  ScratchDir dir;
  WriteFile(dir / "store/1/t.jpg", std::string(100, 'T'));
  WriteFile(dir / "store/2/tq.jpg", "ten bytes!");
  {
    // The 100-byte tile can't be written below 64 bytes: the new build fails
    // and leaves no file.
    FileSizeLimit limit(64);
    errno = 0;
    EXPECT_EQ(Build(dir), -1);
    EXPECT_EQ(errno, EFBIG);
  }
  EXPECT_FALSE(quilt::platform::FileExists(dir / "cache.qcf"));

  // Both tiles: 16 + 100 + 10, then the index of 4 + 2 * 20 bytes, 170 in all.
  ASSERT_EQ(Build(dir), 0);
  const Bytes old = ReadFile(dir / "cache.qcf");
  ASSERT_EQ(old.size(), 170u);

  // A third tile of 30 bytes goes to 126..156, and the index of 4 + 3 * 20
  // bytes to 156..220. The journal (40 + 44 bytes) fits under either limit;
  // the tile fails under 150, the index under 200. Each time the extension
  // fails and the cache is the old one byte for byte, with no journal left.
  // Under 150 the limit also stops the rollback from rewriting the old index
  // at 126..170, so there the journal stays and the next open rolls back.
  WriteFile(dir / "store/3/tqq.jpg", std::string(30, 'N'));
  {
    FileSizeLimit limit(200);
    EXPECT_EQ(Build(dir), -1);
  }
  EXPECT_EQ(ReadFile(dir / "cache.qcf"), old);
  EXPECT_FALSE(quilt::platform::FileExists(dir / "cache.qcf-journal"));
  {
    FileSizeLimit limit(150);
    EXPECT_EQ(Build(dir), -1);
  }
  EXPECT_EQ(GetLittleEndian(ReadFile(dir / "cache.qcf"), 8, 8), 0u);
  EXPECT_TRUE(quilt::platform::FileExists(dir / "cache.qcf-journal"));
  quilt_cache* handle = _ConnectToCashe((dir / "cache.qcf").c_str());
  EXPECT_NE(handle, nullptr);
  _DisconnectCashe(handle);
  EXPECT_EQ(ReadFile(dir / "cache.qcf"), old);
  EXPECT_FALSE(quilt::platform::FileExists(dir / "cache.qcf-journal"));

  ASSERT_EQ(Build(dir), 0);
  const Bytes file = ReadFile(dir / "cache.qcf");
  const ParsedCache parsed = Parse(file);
  EXPECT_EQ(parsed.index_offset, 156u);
  ExpectEntriesHold(file, parsed,
                    {{TileKey("t"), std::string(100, 'T')},
                     {TileKey("tq"), "ten bytes!"},
                     {TileKey("tqq"), std::string(30, 'N')}});
}

#endif

}  // namespace
