// Nothing lost when a write fails or the process dies: builds and extensions
// struck at every write and flush by the fault-injecting file layer, killed
// with SIGKILL at random moments, and run out of room on a small tmpfs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "cache/cache_dir.h"
#include "cache/journal.h"
#include "cache_files.h"
#include "platform/faults.h"
#include "platform/file.h"
#include "quilt/quilt.h"

namespace {

using namespace cache_test;
using quilt::cache::TileKey;
namespace faults = quilt::platform::faults;

// The n-th tile name of a zoom level: "t", then z - 1 letters counting n in base 4.
std::string TileName(int zoom, int n) {
  std::string name(static_cast<std::size_t>(zoom), 't');
  for (int i = zoom - 1; i >= 1; --i, n /= 4) name[static_cast<std::size_t>(i)] = "qrst"[n % 4];
  return name;
}

// A tile store whose tiles are random bytes of sizes that differ.
class Store {
 public:
  explicit Store(std::string root) : root_(std::move(root)) {}

  // Adds `count` tiles to zoom folder `zoom`, of `min_size` to `max_size` bytes.
  void Add(int zoom, int count, std::size_t min_size, std::size_t max_size, std::mt19937& random) {
    std::uniform_int_distribution<std::size_t> size(min_size, max_size);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int n = 0; n < count; ++n) {
      const std::string name = TileName(zoom, n);
      Bytes bytes(size(random), '\0');
      for (char& c : bytes) c = static_cast<char>(byte(random));
      WriteFile(root_ + "/" + std::to_string(zoom) + "/" + name + ".jpg", bytes);
      tiles_[TileKey(name)] = bytes;
    }
  }

  const std::string& root() const { return root_; }
  const std::map<std::int64_t, Bytes>& tiles() const { return tiles_; }

 private:
  std::string root_;
  std::map<std::int64_t, Bytes> tiles_;
};

// True when `file` is a complete cache whose entries hold exactly `tiles`.
::testing::AssertionResult HoldsExactly(const Bytes& file,
                                        const std::map<std::int64_t, Bytes>& tiles) {
  if (file.size() < 20 || file.substr(0, 8) != kMagic) {
    return ::testing::AssertionFailure() << "no cache header";
  }
  const std::uint64_t index = GetLittleEndian(file, 8, 8);
  if (index < 16 || index + 4 > file.size()) {
    return ::testing::AssertionFailure() << "index offset " << index;
  }
  const ParsedCache parsed = Parse(file);
  if (parsed.entries.size() != tiles.size()) {
    return ::testing::AssertionFailure()
           << parsed.entries.size() << " entries, not " << tiles.size();
  }
  for (const RawEntry& e : parsed.entries) {
    const auto tile = tiles.find(e.key);
    if (tile == tiles.end() || file.substr(static_cast<std::size_t>(e.offset),
                                           static_cast<std::size_t>(e.size)) != tile->second) {
      return ::testing::AssertionFailure() << "entry of key " << e.key << " is not its tile";
    }
  }
  return ::testing::AssertionSuccess();
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Opens and closes the cache as a host would, which rolls back an extension
// that stopped part-way. True when it opened.
bool Connects(const std::string& cache) {
  quilt_cache* handle = _ConnectToCashe(cache.c_str());
  _DisconnectCashe(handle);
  return handle != nullptr;
}

// An old cache of 12 tiles in zoom folder 3, and 9 new tiles in zoom folder 4
// for the extension. One new tile is larger than the builder's 1 MiB copy
// buffer, so it is written in two parts.
struct Fixture {
  ScratchDir dir;
  Store old_store{dir / "old"};
  Store store{dir / "store"};
  std::string cache = dir / "cache.qcf";
  std::string journal = cache + "-journal";
  Bytes old_cache;

  Fixture() {
    std::mt19937 random(16);
    old_store.Add(3, 12, 0, 3000, random);
    std::mt19937 same(16);
    store.Add(3, 12, 0, 3000, same);
    store.Add(4, 8, 1, 5000, random);
    WriteFile(store.root() + "/4/" + TileName(4, 8) + ".jpg", Bytes((1 << 20) + 5000, 'B'));
    EXPECT_EQ(_CreateCompactCashe(old_store.root().c_str(), cache.c_str()), 0);
    old_cache = ReadFile(cache);
    EXPECT_TRUE(HoldsExactly(old_cache, old_store.tiles()));
  }

  std::map<std::int64_t, Bytes> NewTiles() const {
    std::map<std::int64_t, Bytes> tiles = store.tiles();
    tiles[TileKey(TileName(4, 8))] = Bytes((1 << 20) + 5000, 'B');
    return tiles;
  }

  void RestoreOldCache() const {
    std::filesystem::remove(journal);
    WriteFile(cache, old_cache);
  }

  std::int32_t Extend() const { return _CreateCompactCashe(store.root().c_str(), cache.c_str()); }
};

// The number of writes and flushes a clean run of `run` makes.
template <class Run>
std::int64_t CountWrites(Run run) {
  faults::Disarm();
  run();
  return faults::Count();
}

const char* FaultName(faults::Fault fault) {
  return fault == faults::Fault::kFail ? "failed write" : "short write, then a full disk";
}

TEST(Durability, EveryFailedWriteOfANewBuildFailsItAndLeavesNoFile) {
  Fixture f;
  const std::string fresh = f.dir / "fresh.qcf";
  const auto build = [&] { return _CreateCompactCashe(f.store.root().c_str(), fresh.c_str()); };
  const std::int64_t writes = CountWrites(build);
  ASSERT_GE(writes, 10);
  std::filesystem::remove(fresh);
  for (const faults::Fault fault : {faults::Fault::kFail, faults::Fault::kShort}) {
    for (std::int64_t n = 1; n <= writes; ++n) {
      faults::Arm(n, fault);
      errno = 0;
      const std::int32_t result = build();
      const int error = errno;
      faults::Disarm();
      EXPECT_EQ(result, -1) << FaultName(fault) << " at write " << n << " of " << writes;
      EXPECT_TRUE(error == EIO || error == ENOSPC) << n << ": " << std::strerror(error);
      EXPECT_FALSE(Exists(fresh)) << FaultName(fault) << " at write " << n;
      std::filesystem::remove(fresh);
    }
  }
}

TEST(Durability, EveryFailedWriteOfAnExtensionKeepsTheOldCacheByteForByte) {
  Fixture f;
  const std::int64_t writes = CountWrites([&] { return f.Extend(); });
  ASSERT_TRUE(HoldsExactly(ReadFile(f.cache), f.NewTiles()));
  ASSERT_GE(writes, 10);
  int failed = 0;
  for (const faults::Fault fault : {faults::Fault::kFail, faults::Fault::kShort}) {
    for (std::int64_t n = 1; n <= writes; ++n) {
      f.RestoreOldCache();
      faults::Arm(n, fault);
      const std::int32_t result = f.Extend();
      faults::Disarm();
      const Bytes after = ReadFile(f.cache);
      // Only the flush of the folder after the journal is removed may fail
      // unreported: the new cache is complete by then.
      if (result == 0) {
        EXPECT_TRUE(HoldsExactly(after, f.NewTiles())) << FaultName(fault) << " at " << n;
        EXPECT_EQ(n, writes) << FaultName(fault) << " at " << n;
      } else {
        ++failed;
        EXPECT_EQ(result, -1);
        EXPECT_EQ(after, f.old_cache) << FaultName(fault) << " at write " << n << " of " << writes;
        EXPECT_FALSE(Exists(f.journal)) << FaultName(fault) << " at write " << n;
      }
      EXPECT_TRUE(Connects(f.cache));
    }
  }
  EXPECT_GE(failed, 2 * (writes - 1));
}

// The child runs the extension; the parent kills it with SIGKILL at a
// random moment (or the fault layer kills it at a random write), then opens
// the cache: it holds exactly the old tiles or exactly the new ones.
TEST(Durability, AnExtensionKilledAtAnyMomentLeavesTheOldCacheOrTheNew) {
  Fixture f;
  const std::int64_t writes = CountWrites([&] { return f.Extend(); });
  f.RestoreOldCache();

  const auto clock_start = std::chrono::steady_clock::now();
  const auto fork_extension = [&](std::int64_t kill_at, faults::Fault fault) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (kill_at > 0) faults::Arm(kill_at, fault);
      ::_exit(f.Extend() == 0 ? 0 : 1);
    }
    return pid;
  };
  // How long a whole extension takes in a child.
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t timing = fork_extension(0, faults::Fault::kKill);
  ASSERT_GT(timing, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(timing, &status, 0), timing);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto whole = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(HoldsExactly(ReadFile(f.cache), f.NewTiles()));

  std::mt19937 random(1616);
  constexpr int kTrials = 50;
  int old_seen = 0;
  int new_seen = 0;
  int rolled_back = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    f.RestoreOldCache();
    pid_t pid;
    if (trial % 2 == 0) {
      // A kill from outside, anywhere within the time a whole extension takes.
      pid = fork_extension(0, faults::Fault::kKill);
      ASSERT_GT(pid, 0);
      std::uniform_int_distribution<long long> delay(
          0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count());
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
      ::kill(pid, SIGKILL);
    } else {
      // A kill just before, or in the middle of, a random write.
      std::uniform_int_distribution<std::int64_t> at(1, writes);
      pid = fork_extension(at(random),
                           trial % 4 == 1 ? faults::Fault::kKill : faults::Fault::kKillMidway);
      ASSERT_GT(pid, 0);
    }
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const bool header_cleared = GetLittleEndian(ReadFile(f.cache), 8, 8) == 0;
    ASSERT_TRUE(Connects(f.cache)) << "trial " << trial;
    const Bytes after = ReadFile(f.cache);
    if (after == f.old_cache) {
      ++old_seen;
      rolled_back += header_cleared ? 1 : 0;
    } else {
      ASSERT_TRUE(HoldsExactly(after, f.NewTiles())) << "trial " << trial;
      ++new_seen;
    }
    // Whatever the moment, the next run completes the extension.
    if (trial % 10 == 9) {
      ASSERT_EQ(f.Extend(), 0);
      ASSERT_TRUE(HoldsExactly(ReadFile(f.cache), f.NewTiles()));
      EXPECT_FALSE(Exists(f.journal));
    }
  }
  std::printf("%d trials in %.1f s: %d old cache (%d rolled back), %d new cache\n", kTrials,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count(),
              old_seen, rolled_back, new_seen);
  EXPECT_EQ(old_seen + new_seen, kTrials);
  EXPECT_GT(rolled_back, 0);  // the kills did land inside extensions
}

// An extension killed just after its first tile write: the header says 0,
// and the journal holds the old index.
void StopAnExtension(const Fixture& f, std::int64_t kill_at) {
  f.RestoreOldCache();
  const pid_t pid = ::fork();
  if (pid == 0) {
    faults::Arm(kill_at, faults::Fault::kKill);
    ::_exit(f.Extend() == 0 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
}

// Only a journal that is whole and belongs to the file is applied; any
// other leaves the stopped cache refused and untouched, journal included.
TEST(Durability, AJournalThatDoesNotMatchIsNotApplied) {
  Fixture f;
  // The clean run's writes: the journal (header, saved bytes), its flush and
  // its folder's, the marked header and its flush, then the first tile.
  StopAnExtension(f, 7);
  const Bytes stopped = ReadFile(f.cache);
  const Bytes journal = ReadFile(f.journal);
  std::uint32_t mark = 0;
  const std::size_t old_index = GetLittleEndian(f.old_cache, 8, 8);
  // The journal is the map's, byte for byte, and the header carries its mark.
  ASSERT_EQ(journal, JournalBytes(f.old_cache, old_index, &mark));
  ASSERT_EQ(stopped.substr(0, 16), Bytes(" qcf", 4) + LittleEndian(mark, 4) + LittleEndian(0, 8));

  const std::size_t last = journal.size() - 1;
  const struct {
    const char* what;
    Bytes journal;
  } cases[] = {
      {"a saved byte changed", WithByte(journal, last, static_cast<char>(journal[last] ^ 1))},
      {"cut short", journal.substr(0, journal.size() - 1)},
      {"a byte too many", journal + "x"},
      {"another magic", WithByte(journal, 3, 'k')},
      {"the first format's magic", WithByte(journal, 4, 0)},
      {"a fingerprint changed", WithByte(journal, 32, static_cast<char>(journal[32] ^ 1))},
      {"an old size past the file", WithField(journal, 24, stopped.size() + 1, 8)},
      {"empty", ""},
      // Fields that no sum may take at face value.
      {"the largest index offset", WithField(journal, 16, 0x7FFFFFFFFFFFFFFFu, 8)},
      {"the largest old size", WithField(journal, 24, 0x7FFFFFFFFFFFFFFFu, 8)},
      {"a negative old size", WithField(journal, 24, 0x8000000000000000u, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(f.journal, c.journal);
    EXPECT_FALSE(Connects(f.cache));
    EXPECT_EQ(f.Extend(), -1);
    EXPECT_EQ(ReadFile(f.cache), stopped);
    EXPECT_EQ(ReadFile(f.journal), c.journal);
  }
  // The tile bytes before the old index are the fingerprint's: another
  // cache's journal (here: the same one over other tile bytes) doesn't match.
  WriteFile(f.journal, journal);
  WriteFile(f.cache,
            WithByte(stopped, old_index - 1, static_cast<char>(stopped[old_index - 1] ^ 1)));
  EXPECT_FALSE(Connects(f.cache));
  WriteFile(f.cache, stopped);

  // The whole journal puts the old cache back, and the extension then runs.
  EXPECT_EQ(f.Extend(), 0);
  EXPECT_TRUE(HoldsExactly(ReadFile(f.cache), f.NewTiles()));
  EXPECT_FALSE(Exists(f.journal));

  // A journal beside a complete cache is stale: the open ignores it, and
  // the next build that completes removes it.
  WriteFile(f.journal, journal);
  const Bytes complete = ReadFile(f.cache);
  EXPECT_TRUE(Connects(f.cache));
  EXPECT_EQ(ReadFile(f.cache), complete);
  EXPECT_EQ(f.Extend(), 0);
  EXPECT_EQ(ReadFile(f.cache), complete);
  EXPECT_FALSE(Exists(f.journal));
}

// A journal of an earlier state of the cache, and journals whose sums all
// hold but whose fields no extension of this cache wrote, are refused
// before a byte of the cache changes.
TEST(Durability, AStaleForeignOrForgedJournalLeavesTheCacheAsItIs) {
  Fixture f;
  // The old cache's journal, then the extension to the new cache (B).
  StopAnExtension(f, 7);
  const Bytes journal_a = ReadFile(f.journal);
  ASSERT_EQ(f.Extend(), 0);
  const Bytes cache_b = ReadFile(f.cache);
  ASSERT_TRUE(HoldsExactly(cache_b, f.NewTiles()));
  // An extension of B with a zoom-5 tile, stopped after its first tile.
  WriteFile(f.store.root() + "/5/" + TileName(5, 0) + ".jpg", Bytes(3000, 'C'));
  const pid_t pid = ::fork();
  if (pid == 0) {
    faults::Arm(7, faults::Fault::kKill);
    ::_exit(f.Extend() == 0 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const Bytes stopped = ReadFile(f.cache);
  const Bytes journal_b = ReadFile(f.journal);
  ASSERT_NE(stopped, cache_b);

  // Forged journals, their sums right by the map: an old cache of 20 bytes
  // (which would cut this one to 20), and one whose saved count claims
  // 2^31 - 1 entries.
  std::uint32_t mark_small = 0, mark_huge = 0, mark_b = 0;
  const Bytes empty_cache = CacheBytes("", {});
  const Bytes small = JournalBytes(empty_cache, 16, &mark_small);
  const Bytes huge_cache = WithField(cache_b, GetLittleEndian(cache_b, 8, 8), 0x7FFFFFFF, 4);
  const Bytes huge = JournalBytes(huge_cache, GetLittleEndian(cache_b, 8, 8), &mark_huge);
  ASSERT_EQ(journal_b, JournalBytes(cache_b, GetLittleEndian(cache_b, 8, 8), &mark_b));
  const struct {
    const char* what;
    Bytes journal;
    Bytes cache;
  } cases[] = {
      {"the old cache's journal", journal_a, stopped},
      {"a journal of a 20-byte cache", small, stopped},
      {"a count of 2^31 - 1", huge, stopped},
      // Even with the header carrying its mark, a journal that restores no
      // index the saved bytes hold is refused.
      {"a count of 2^31 - 1, its mark planted", huge, WithField(stopped, 4, mark_huge, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(f.cache, c.cache);
    WriteFile(f.journal, c.journal);
    EXPECT_FALSE(Connects(f.cache));
    EXPECT_EQ(ReadFile(f.cache), c.cache);
    EXPECT_EQ(ReadFile(f.journal), c.journal);
  }
  // Its own journal puts B back, every tile of it.
  WriteFile(f.cache, stopped);
  WriteFile(f.journal, journal_b);
  EXPECT_TRUE(Connects(f.cache));
  EXPECT_EQ(ReadFile(f.cache), cache_b);
  EXPECT_FALSE(Exists(f.journal));
}

// The journal lies beside the cache file itself, so an extension stopped
// through a symbolic link is rolled back when the file is opened by its own
// name, and the other way round.
TEST(Durability, AJournalIsFoundThroughASymbolicLinkAndWithout) {
  Fixture f;
  const std::string link = f.dir / "link.qcf";
  std::filesystem::create_symlink(f.cache, link);
  const auto stop_through = [&](const std::string& path) {
    f.RestoreOldCache();
    const pid_t pid = ::fork();
    if (pid == 0) {
      faults::Arm(7, faults::Fault::kKill);  // the first tile write
      ::_exit(_CreateCompactCashe(f.store.root().c_str(), path.c_str()) == 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(GetLittleEndian(ReadFile(f.cache), 8, 8), 0u);
  };
  stop_through(link);
  EXPECT_TRUE(Exists(f.journal));
  EXPECT_TRUE(Connects(f.cache));
  EXPECT_EQ(ReadFile(f.cache), f.old_cache);
  stop_through(f.cache);
  EXPECT_TRUE(Connects(link));
  EXPECT_EQ(ReadFile(f.cache), f.old_cache);
  EXPECT_FALSE(Exists(f.journal));
  EXPECT_FALSE(Exists(link + "-journal"));
}

// The rollback a failed final header write leads to starts from a header
// that already points at the new index. Killed at any write, it leaves a
// cache that opens as the old one or the new one, never neither.
TEST(Durability, ARollbackKilledAtAnyWriteLeavesACacheThatOpens) {
  Fixture f;
  // The clean run's last writes: the header, its flush, the folder's flush
  // after the journal goes. A kill before the header's flush leaves the new
  // header and the journal.
  const std::int64_t writes = CountWrites([&] { return f.Extend(); });
  StopAnExtension(f, writes - 1);
  const Bytes stopped = ReadFile(f.cache);
  ASSERT_TRUE(HoldsExactly(stopped, f.NewTiles()));
  ASSERT_TRUE(Exists(f.journal));
  quilt::cache::JournalRecord record;
  {
    const std::string old_copy = f.dir / "old-copy.qcf";
    WriteFile(old_copy, f.old_cache);
    quilt::platform::File old =
        quilt::platform::OpenExclusive(old_copy, quilt::platform::Access::kRead);
    ASSERT_TRUE(quilt::cache::CaptureJournal(old, GetLittleEndian(f.old_cache, 8, 8), record));
  }
  const Bytes journal = ReadFile(f.journal);
  const std::int64_t restore_writes = CountWrites([&] {
    quilt::platform::File cache =
        quilt::platform::OpenExclusive(f.cache, quilt::platform::Access::kReadWrite);
    return quilt::cache::RestoreFromJournal(cache, record);
  });
  ASSERT_EQ(ReadFile(f.cache), f.old_cache);
  for (std::int64_t n = 1; n <= restore_writes; ++n) {
    WriteFile(f.cache, stopped);
    WriteFile(f.journal, journal);
    const pid_t pid = ::fork();
    if (pid == 0) {
      quilt::platform::File cache =
          quilt::platform::OpenExclusive(f.cache, quilt::platform::Access::kReadWrite);
      faults::Arm(n, faults::Fault::kKill);
      ::_exit(quilt::cache::RestoreFromJournal(cache, record) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "write " << n;
    EXPECT_TRUE(Connects(f.cache)) << "killed at write " << n << " of " << restore_writes;
    const Bytes after = ReadFile(f.cache);
    EXPECT_TRUE(after == f.old_cache || HoldsExactly(after, f.NewTiles()))
        << "killed at write " << n;
  }
}

// The files at `paths` as the fault layer names them, for a replay.
faults::Files Snapshot(const std::vector<std::string>& paths) {
  faults::Files files;
  for (const std::string& path : paths) {
    if (Exists(path)) files[std::filesystem::weakly_canonical(path).string()] = ReadFile(path);
  }
  return files;
}

// Records `run`, then for every point of it and every state a power loss
// there may leave (faults::PowerLossStates) puts the files at `paths` in
// that state and calls check(). Returns how many states were checked.
template <class Run, class Check>
int ReplayPowerLosses(const std::vector<std::string>& paths, Run run, Check check) {
  const faults::Files before = Snapshot(paths);
  faults::StartRecording();
  run();
  const std::vector<faults::Step> steps = faults::TakeRecording();
  EXPECT_GE(steps.size(), 5u);
  int checked = 0;
  for (std::size_t point = 0; point <= steps.size(); ++point) {
    const std::vector<faults::Files> states = faults::PowerLossStates(before, steps, point);
    for (std::size_t s = 0; s < states.size(); ++s) {
      for (const std::string& path : paths) {
        const auto file = states[s].find(std::filesystem::weakly_canonical(path).string());
        if (file == states[s].end()) {
          std::filesystem::remove(path);
        } else {
          WriteFile(path, file->second);
        }
      }
      SCOPED_TRACE("power lost after step " + std::to_string(point) + " of " +
                   std::to_string(steps.size()) + ", state " + std::to_string(s));
      check();
      ++checked;
    }
  }
  return checked;
}

// Power lost at every point of a build, an extension and a rollback, each
// file keeping what was flushed and at most one later write: the cache opens
// as the old one or the new one every time (a new build: absent or refused).
TEST(Durability, PowerLostAtAnyPointLeavesTheOldCacheOrTheNew) {
  Fixture f;
  const std::map<std::int64_t, Bytes> new_tiles = f.NewTiles();
  const auto old_or_new = [&] {
    ASSERT_TRUE(Connects(f.cache));
    const Bytes after = ReadFile(f.cache);
    EXPECT_TRUE(after == f.old_cache || HoldsExactly(after, new_tiles));
  };
  // An extension from the old cache.
  const std::vector<std::string> paths = {f.cache, f.journal};
  f.RestoreOldCache();
  EXPECT_GT(ReplayPowerLosses(
                paths, [&] { EXPECT_EQ(f.Extend(), 0); }, old_or_new),
            0);

  // A new build: nothing, or a file every reader refuses, or the new cache.
  const std::string fresh = f.dir / "fresh.qcf";
  const auto absent_refused_or_new = [&] {
    if (!Exists(fresh) || !Connects(fresh)) return;
    EXPECT_TRUE(HoldsExactly(ReadFile(fresh), new_tiles));
  };
  std::filesystem::remove(fresh);
  EXPECT_GT(ReplayPowerLosses(
                {fresh},
                [&] { EXPECT_EQ(_CreateCompactCashe(f.store.root().c_str(), fresh.c_str()), 0); },
                absent_refused_or_new),
            0);

  // Rollbacks, by an open: of an extension stopped after its first tile, and
  // of one stopped after its new index offset, before the mark went (the
  // last writes: the offset and its flush, the magic and its flush, the
  // folder's flush after the journal goes).
  f.RestoreOldCache();
  const std::int64_t writes = CountWrites([&] { return f.Extend(); });
  for (const std::int64_t stop_at : {std::int64_t{7}, writes - 2}) {
    SCOPED_TRACE("extension stopped at write " + std::to_string(stop_at));
    StopAnExtension(f, stop_at);
    ASSERT_TRUE(Exists(f.journal));
    EXPECT_GT(ReplayPowerLosses(
                  paths, [&] { EXPECT_TRUE(Connects(f.cache)); }, old_or_new),
              0);
  }
}

// True when `file` is a complete cache of every tile of `tiles` but one,
// and nothing behind its index.
::testing::AssertionResult HoldsAllButOne(const Bytes& file,
                                          const std::map<std::int64_t, Bytes>& tiles) {
  const ParsedCache parsed = Parse(file);
  for (const auto& [key, bytes] : tiles) {
    std::map<std::int64_t, Bytes> rest = tiles;
    rest.erase(key);
    if (parsed.entries.size() == rest.size() && HoldsExactly(file, rest) &&
        parsed.index_end == file.size()) {
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << parsed.entries.size() << " entries of " << tiles.size();
}

// A tile whose read fails, or that shrinks while it is copied, is left out:
// the build and the extension complete with every other tile, and the
// partial copy leaves nothing behind.
TEST(Durability, ATileThatFailsOrShrinksMidCopyIsLeftOutCleanly) {
  Fixture f;
  const std::string fresh = f.dir / "fresh.qcf";
  const auto build = [&] { return _CreateCompactCashe(f.store.root().c_str(), fresh.c_str()); };
  faults::Disarm();
  ASSERT_EQ(build(), 0);
  const std::int64_t reads = faults::ReadCount();
  ASSERT_GE(reads, static_cast<std::int64_t>(f.NewTiles().size()));
  std::map<std::int64_t, Bytes> added = f.NewTiles();
  for (const auto& [key, bytes] : f.old_store.tiles()) added.erase(key);
  for (const faults::Fault fault : {faults::Fault::kFail, faults::Fault::kShort}) {
    for (std::int64_t n = 1; n <= reads; ++n) {
      SCOPED_TRACE(std::string(fault == faults::Fault::kFail ? "failed" : "shrunk") + " read " +
                   std::to_string(n));
      std::filesystem::remove(fresh);
      faults::ArmRead(n, fault);
      EXPECT_EQ(build(), 0);
      faults::Disarm();
      EXPECT_TRUE(HoldsAllButOne(ReadFile(fresh), f.NewTiles()));
      EXPECT_TRUE(Connects(fresh));
    }
    // An extension reads only its new tiles.
    f.RestoreOldCache();
    faults::Disarm();
    ASSERT_EQ(f.Extend(), 0);
    const std::int64_t extension_reads = faults::ReadCount();
    for (std::int64_t n = 1; n <= extension_reads; ++n) {
      f.RestoreOldCache();
      faults::ArmRead(n, fault);
      EXPECT_EQ(f.Extend(), 0) << n;
      faults::Disarm();
      const Bytes after = ReadFile(f.cache);
      const ParsedCache parsed = Parse(after);
      EXPECT_EQ(parsed.entries.size(), f.NewTiles().size() - 1) << n;
      EXPECT_TRUE(HoldsAllButOne(after, f.NewTiles())) << n;
      EXPECT_FALSE(Exists(f.journal)) << n;
    }
  }
}

// A small tmpfs mounted for the test, unmounted when it goes.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const std::string& size) : path_(path) {
    std::filesystem::create_directories(path);
    const std::string options = "size=" + size;
    if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

// Fills the disk at `folder` up to `free_bytes` left (to the page).
void FillLeaving(const std::string& filler, const std::string& folder, std::uintmax_t free_bytes) {
  const std::uintmax_t available = std::filesystem::space(folder).available;
  if (available > free_bytes) {
    std::FILE* out = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::string chunk(65536, 'F');
    for (std::uintmax_t left = available - free_bytes; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, chunk.size()));
      if (std::fwrite(chunk.data(), 1, n, out) != n) break;
      left -= n;
    }
    std::fclose(out);
  }
}

TEST(Durability, AFullDiskFailsTheExtensionAndKeepsTheOldCache) {
  ScratchDir dir;
  SmallDisk disk(dir / "disk", "2m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error() << ")";

  // As a user's store would be: a 38-tile cache extended by 72 tiles of 4 to 12 KB.
  std::mt19937 random(38);
  Store old_store(dir / "old");
  old_store.Add(4, 38, 4000, 12000, random);
  std::mt19937 same(38);
  Store store(dir / "store");
  store.Add(4, 38, 4000, 12000, same);
  store.Add(5, 72, 4000, 12000, random);
  const std::string cache = dir / "disk/cache.qcf";
  const std::string filler = dir / "disk/filler";
  ASSERT_EQ(_CreateCompactCashe(old_store.root().c_str(), cache.c_str()), 0);
  const Bytes old_cache = ReadFile(cache);

  int failed = 0;
  for (std::uintmax_t free_kb = 0; free_kb <= 1000; free_kb += 50) {
    std::filesystem::remove(filler);
    std::filesystem::remove(cache + "-journal");
    WriteFile(cache, old_cache);
    FillLeaving(filler, dir / "disk", free_kb * 1024);
    errno = 0;
    const std::int32_t result = _CreateCompactCashe(store.root().c_str(), cache.c_str());
    const int error = errno;
    std::filesystem::remove(filler);
    ASSERT_TRUE(Connects(cache)) << free_kb << " KB free";
    const Bytes after = ReadFile(cache);
    if (result == 0) {
      EXPECT_TRUE(HoldsExactly(after, store.tiles())) << free_kb << " KB free";
    } else {
      ++failed;
      EXPECT_EQ(error, ENOSPC) << free_kb << " KB free";
      EXPECT_EQ(after, old_cache) << free_kb << " KB free";
    }
    EXPECT_FALSE(Exists(cache + "-journal")) << free_kb << " KB free";
  }
  EXPECT_GT(failed, 0);

  // A new cache that doesn't fit: -1, and no file left.
  std::filesystem::remove(cache);
  FillLeaving(filler, dir / "disk", 300 * 1024);
  EXPECT_EQ(_CreateCompactCashe(store.root().c_str(), cache.c_str()), -1);
  EXPECT_FALSE(Exists(cache));
}

}  // namespace
