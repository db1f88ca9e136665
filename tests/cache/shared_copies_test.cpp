// A cache whose entries share one copy of equal tiles, as pack --dedup and
// cache merge --dedup write it: the library reads every tile of it, extends
// it keeping the shared entries as they are, and an extension that fails or
// is killed at any write leaves it as it was, byte for byte.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache_dir.h"
#include "cache_files.h"
#include "platform/faults.h"
#include "quilt/quilt.h"

namespace {

using namespace cache_test;
using quilt::cache::TCasheDir;
using quilt::cache::TileKey;
namespace faults = quilt::platform::faults;

const Bytes kSea(300, 'S');
const Bytes kLand(200, 'L');

// tq, tr and ts share the sea's copy at 16; tt is the land behind it. In
// descending key order, as the library writes an index.
struct Fixture {
  ScratchDir dir;
  std::string cache = dir / "shared.qcf";
  std::string store = dir / "store";
  Bytes old_cache = CacheBytes(kSea + kLand, {{TileKey("tt"), 316, 200},
                                              {TileKey("ts"), 16, 300},
                                              {TileKey("tr"), 16, 300},
                                              {TileKey("tq"), 16, 300}});
  std::map<std::string, Bytes> old_tiles = {
      {"tq", kSea}, {"tr", kSea}, {"ts", kSea}, {"tt", kLand}};
  // Every tile after the extension, by name.
  std::map<std::string, Bytes> tiles = old_tiles;

  Fixture() {
    // Two new tiles of zoom level 3, one of them the sea again.
    for (const auto& [name, bytes] : std::map<std::string, Bytes>{{"tqq", kSea}, {"tqr", "N"}}) {
      EXPECT_TRUE(WriteFile(store + "/3/" + name + ".jpg", bytes));
      tiles[name] = bytes;
    }
    Restore();
  }
  void Restore() const {
    std::filesystem::remove(cache + "-journal");
    EXPECT_TRUE(WriteFile(cache, old_cache));
  }
  std::int32_t Extend() const { return _CreateCompactCashe(store.c_str(), cache.c_str()); }
};

// Whether the library's open cache finds exactly `tiles`, each with its bytes.
::testing::AssertionResult ReadsExactly(const std::string& cache,
                                        const std::map<std::string, Bytes>& tiles) {
  quilt_cache* handle = _ConnectToCashe(cache.c_str());
  if (handle == nullptr) return ::testing::AssertionFailure() << "does not open";
  const TCasheDir& dir = *reinterpret_cast<TCasheDir*>(handle);
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  if (dir.Count() != static_cast<std::int32_t>(tiles.size())) {
    result = ::testing::AssertionFailure() << dir.Count() << " entries";
  }
  for (const auto& [name, bytes] : tiles) {
    std::vector<std::byte> read;
    const std::optional<std::int32_t> at = dir.IndexOfName(name);
    if (!at || !dir.ReadTile(*at, read) ||
        Bytes(reinterpret_cast<const char*>(read.data()), read.size()) != bytes) {
      result = ::testing::AssertionFailure() << name << " is not its tile";
    }
  }
  _DisconnectCashe(handle);
  return result;
}

TEST(SharedCopies, TheLibraryReadsEveryTileOfSharedEntries) {
  const Fixture f;
  EXPECT_TRUE(ReadsExactly(f.cache, f.old_tiles));
}

TEST(SharedCopies, AnExtensionKeepsTheSharedEntriesAndAppendsTheNewTiles) {
  const Fixture f;
  ASSERT_EQ(f.Extend(), 0);
  const Bytes after = ReadFile(f.cache);
  const ParsedCache parsed = Parse(after);
  // The old tiles stay where they were; the new ones go where the old index
  // began (16 + 500), in the folder's listing order, each copied once.
  EXPECT_EQ(after.substr(0, 516).substr(16), kSea + kLand);
  EXPECT_EQ(parsed.index_offset, 516u + kSea.size() + 1);
  std::map<std::int64_t, RawEntry> by_key;
  for (const RawEntry& e : parsed.entries) by_key[e.key] = e;
  EXPECT_EQ(by_key.size(), 6u);
  for (const char* name : {"tq", "tr", "ts"}) {
    EXPECT_EQ(by_key[TileKey(name)], (RawEntry{TileKey(name), 16, 300})) << name;
  }
  EXPECT_EQ(by_key[TileKey("tt")], (RawEntry{TileKey("tt"), 316, 200}));
  EXPECT_TRUE(ReadsExactly(f.cache, f.tiles));
}

TEST(SharedCopies, AnExtensionStruckAtAnyWriteLeavesTheSharedCacheAsItWas) {
  const Fixture f;
  faults::Disarm();
  ASSERT_EQ(f.Extend(), 0);
  const std::int64_t writes = faults::Count();
  ASSERT_GE(writes, 8);
  const Bytes extended = ReadFile(f.cache);
  int stopped = 0;  // kills that left an extension for the opener to roll back
  for (std::int64_t n = 1; n <= writes; ++n) {
    // A failed write: the build rolls back from its journal at once.
    f.Restore();
    faults::Arm(n, faults::Fault::kFail);
    const std::int32_t result = f.Extend();
    faults::Disarm();
    const Bytes failed = ReadFile(f.cache);
    EXPECT_TRUE(result == 0 ? failed == extended : failed == f.old_cache) << "write " << n;
    // A kill: the next opener rolls back (as quilt cache recover does), or
    // finds the extension complete. (A journal left before the header was
    // marked is stale and stays, ignored.)
    f.Restore();
    const pid_t pid = ::fork();
    if (pid == 0) {
      faults::Arm(n, faults::Fault::kKill);
      ::_exit(f.Extend() == 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    stopped += GetLittleEndian(ReadFile(f.cache), 8, 8) == 0 ? 1 : 0;
    quilt_cache* handle = _ConnectToCashe(f.cache.c_str());
    ASSERT_NE(handle, nullptr) << "write " << n;
    _DisconnectCashe(handle);
    const Bytes killed = ReadFile(f.cache);
    EXPECT_TRUE(killed == f.old_cache || killed == extended) << "kill at write " << n;
    EXPECT_TRUE(ReadsExactly(f.cache, killed == extended ? f.tiles : f.old_tiles));
  }
  EXPECT_GT(stopped, 0);
}

}  // namespace
