// Files without sharing, whole-file replacement and directory listing.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "support/scratch.h"

namespace quilt::platform {
namespace {

using quilt::testing::AsBytes;
using quilt::testing::Entries;
using quilt::testing::MakeFifo;
using quilt::testing::ReadFile;
using quilt::testing::ScratchDir;
using quilt::testing::WriteFile;

TEST(OpenExclusive, OpensOnlyPlainFilesAndOneOpenerAtATime) {
  const ScratchDir dir("quilt-file");
  ASSERT_TRUE(WriteFile(dir / "plain", "bytes"));
  ASSERT_TRUE(CreateDirectory(dir / "folder"));
  std::vector<std::string> not_plain = {"missing", "folder"};
  // A FIFO fails at once rather than blocking until a writer comes.
  if (MakeFifo(dir / "pipe")) not_plain.push_back("pipe");
  for (const std::string& name : not_plain) {
    EXPECT_FALSE(OpenExclusive(dir / name, Access::kRead).IsOpen()) << name;
  }
  {
    File first = OpenExclusive(dir / "plain", Access::kReadWrite);
    ASSERT_TRUE(first.IsOpen());
    EXPECT_EQ(first.Size(), 5);
    EXPECT_FALSE(OpenExclusive(dir / "plain", Access::kRead).IsOpen()) << "held by the first";
  }
  EXPECT_TRUE(OpenExclusive(dir / "plain", Access::kRead).IsOpen()) << "free once closed";
}

TEST(ReplaceFileAtomically, WritesTheWholeFileAndLeavesNothingBeside) {
  const ScratchDir dir("quilt-file");
  const std::string path = dir / "list";
  for (Flush flush : {Flush::kSynced, Flush::kUnsynced}) {
    ASSERT_TRUE(ReplaceFileAtomically(path, AsBytes("first contents"), flush));
    EXPECT_EQ(ReadFile(path), "first contents");
    ASSERT_TRUE(ReplaceFileAtomically(path, AsBytes("second"), flush));
    EXPECT_EQ(ReadFile(path), "second");
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"list"});
  }
  // Where no file can be made: false, and nothing made.
  EXPECT_FALSE(ReplaceFileAtomically(dir / "missing/list", AsBytes("x")));
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"list"});
}

// A new file appears whole at its name, and nothing that stands there is
// ever taken over: a file, a folder (or a link, where links are made) is
// left as it was, with EEXIST, and no temporary file stays beside it.
TEST(CreateFileWhole, MakesOnlyNewFilesAndLeavesNothingBeside) {
  const ScratchDir dir("quilt-file");
  for (Flush flush : {Flush::kSynced, Flush::kUnsynced}) {
    const std::string path = dir / (flush == Flush::kSynced ? "synced" : "unsynced");
    ASSERT_TRUE(CreateFileWhole(path, AsBytes("first"), flush));
    EXPECT_EQ(ReadFile(path), "first");
    errno = 0;
    EXPECT_FALSE(CreateFileWhole(path, AsBytes("second"), flush));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFile(path), "first");
  }
  ASSERT_TRUE(CreateDirectory(dir / "folder"));
  errno = 0;
  EXPECT_FALSE(CreateFileWhole(dir / "folder", AsBytes("x"), Flush::kUnsynced));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(DirectoryExists(dir / "folder"));
  std::vector<std::string> expected = {"folder", "synced", "unsynced"};
#if !defined(_WIN32)
  ASSERT_EQ(::symlink("nowhere", (dir / "link").c_str()), 0);
  errno = 0;
  EXPECT_FALSE(CreateFileWhole(dir / "link", AsBytes("x"), Flush::kUnsynced));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(KindAt(dir / "link"), PathKind::kLink) << "a dangling link is not written through";
  expected.insert(expected.begin() + 1, "link");
#endif
  const auto sorted = [&] {
    std::vector<std::string> names = Entries(dir.path());
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(sorted(), expected);
  // Where no file can be made: false, and nothing made.
  EXPECT_FALSE(CreateFileWhole(dir / "missing/tile", AsBytes("x"), Flush::kUnsynced));
  EXPECT_EQ(sorted(), expected);
}

TEST(ListDirectory, NamesEveryEntryWithItsKindAndSize) {
  const ScratchDir dir("quilt-file");
  ASSERT_TRUE(WriteFile(dir / "tile.jpg", "1234567"));
  ASSERT_TRUE(CreateDirectory(dir / "3"));
  const bool fifo = MakeFifo(dir / "pipe");
  std::vector<DirectoryEntry> entries = ListDirectory(dir.path());
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  if (!fifo) entries.insert(entries.begin() + 3, DirectoryEntry{"pipe", 0, false, false});
  ASSERT_EQ(entries.size(), 5u);  // with "." and ".."
  EXPECT_EQ(entries[0].name, ".");
  EXPECT_EQ(entries[1].name, "..");
  EXPECT_EQ(entries[2].name, "3");
  EXPECT_TRUE(entries[2].is_directory);
  EXPECT_FALSE(entries[2].is_regular);
  EXPECT_EQ(entries[3].name, "pipe");
  EXPECT_FALSE(entries[3].is_directory);
  EXPECT_FALSE(entries[3].is_regular);
  EXPECT_EQ(entries[4].name, "tile.jpg");
  EXPECT_TRUE(entries[4].is_regular);
  EXPECT_EQ(entries[4].size, 7);
  EXPECT_TRUE(ListDirectory(dir / "missing").empty());
}

// The kinds alone: the same names and kinds as ListDirectory's, a link's
// kind that of what it names; a size is ListDirectory's or 0.
TEST(ListDirectoryKinds, TellsEveryEntrysKindAsListDirectoryDoes) {
  const ScratchDir dir("quilt-file");
  ASSERT_TRUE(WriteFile(dir / "tile.jpg", "1234567"));
  ASSERT_TRUE(CreateDirectory(dir / "3"));
  MakeFifo(dir / "pipe");
#if !defined(_WIN32)
  ASSERT_EQ(::symlink("tile.jpg", (dir / "link.jpg").c_str()), 0);
  ASSERT_EQ(::symlink("3", (dir / "folder").c_str()), 0);
#endif
  const auto by_name = [](std::vector<DirectoryEntry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return entries;
  };
  const std::vector<DirectoryEntry> full = by_name(ListDirectory(dir.path()));
  const std::vector<DirectoryEntry> kinds = by_name(ListDirectoryKinds(dir.path()));
  ASSERT_EQ(kinds.size(), full.size());
  for (std::size_t i = 0; i < full.size(); ++i) {
    SCOPED_TRACE(full[i].name);
    EXPECT_EQ(kinds[i].name, full[i].name);
    EXPECT_EQ(kinds[i].is_directory, full[i].is_directory);
    EXPECT_EQ(kinds[i].is_regular, full[i].is_regular);
    EXPECT_TRUE(kinds[i].size == full[i].size || kinds[i].size == 0);
  }
  EXPECT_TRUE(ListDirectoryKinds(dir / "missing").empty());
}

TEST(OpenPlainRead, SharesThePlainFileAndNeverBlocks) {
  const ScratchDir dir("quilt-file");
  ASSERT_TRUE(WriteFile(dir / "plain", "0123456789"));
  ASSERT_TRUE(CreateDirectory(dir / "folder"));
  std::vector<std::string> not_plain = {"missing", "folder"};
  if (MakeFifo(dir / "pipe")) not_plain.push_back("pipe");
  for (const std::string& name : not_plain) {
    EXPECT_FALSE(OpenPlainRead(dir / name).IsOpen()) << name;
  }
  File held = OpenExclusive(dir / "plain", Access::kRead);
  ASSERT_TRUE(held.IsOpen());
  File reader = OpenPlainRead(dir / "plain");
#if defined(_WIN32)
  // Share mode 0 keeps every other opener out, readers included.
  EXPECT_FALSE(reader.IsOpen());
  held.Close();
  reader = OpenPlainRead(dir / "plain");
#endif
  ASSERT_TRUE(reader.IsOpen()) << "a shared read ignores the exclusive holder";
  // Reads at an offset leave the position alone, and fail past the end.
  char bytes[4] = {};
  ASSERT_TRUE(reader.ReadAt(bytes, 3, 6));
  EXPECT_EQ(std::string(bytes, 3), "678");
  EXPECT_FALSE(reader.ReadAt(bytes, 4, 8));
  ASSERT_TRUE(reader.ReadExact(bytes, 2));
  EXPECT_EQ(std::string(bytes, 2), "01");
}

#if !defined(_WIN32)  // symbolic links need a privilege on Windows
TEST(ResolveLink, FollowsALinkAndKeepsAnyOtherPath) {
  const ScratchDir dir("quilt-file");
  ASSERT_TRUE(WriteFile(dir / "real", "x"));
  ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("gone", (dir / "dangling").c_str()), 0);
  std::string target;
  ASSERT_TRUE(ResolveLink(dir / "link", target));
  std::string real;
  ASSERT_TRUE(ResolveLink(dir / "real", real));
  EXPECT_EQ(real, dir / "real");
  // The link's target is the canonical path of the file it names.
  struct stat a, b;
  ASSERT_EQ(::stat(target.c_str(), &a), 0);
  ASSERT_EQ(::stat((dir / "real").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(target.front(), '/');
  ASSERT_TRUE(ResolveLink(dir / "missing", target));
  EXPECT_EQ(target, dir / "missing");
  EXPECT_FALSE(ResolveLink(dir / "dangling", target));
}

#endif

#if !defined(_WIN32)  // links, pipes and the recording are POSIX's
// CreateExclusive makes a file, or empties a plain one of one name left
// there; anything else at the path is refused and left as it was.
TEST(CreateExclusive, NeverWritesThroughWhatStandsAtThePath) {
  const ScratchDir dir("quilt-file");
  ASSERT_TRUE(WriteFile(dir / "victim", "precious"));
  ASSERT_TRUE(WriteFile(dir / "stale", "old contents"));
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "absent").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::link((dir / "victim").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_TRUE(MakeFifo(dir / "fifo"));
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0777), 0);
  const struct {
    const char* name;
    PathKind kind;
    int error;  // 0: created or emptied
  } cases[] = {
      {"new", PathKind::kNothing, 0},          {"stale", PathKind::kPlainFile, 0},
      {"link", PathKind::kLink, ELOOP},        {"dangling", PathKind::kLink, ELOOP},
      {"hard", PathKind::kSharedFile, EEXIST}, {"fifo", PathKind::kOther, EEXIST},
      {"folder", PathKind::kOther, EEXIST},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    EXPECT_EQ(KindAt(path), c.kind) << c.name;
    errno = 0;
    File file = CreateExclusive(path);
    EXPECT_EQ(file.IsOpen(), c.error == 0) << c.name;
    if (c.error == 0) {
      EXPECT_EQ(file.Size(), 0) << c.name;
      EXPECT_EQ(KindAt(path), PathKind::kPlainFile) << c.name;
    } else {
      EXPECT_EQ(errno, c.error) << c.name;
    }
  }
  EXPECT_EQ(ReadFile(dir / "victim"), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  // Links refused on request when an existing file is opened.
  EXPECT_FALSE(OpenExclusive(dir / "link", Access::kRead, Links::kRefuse).IsOpen());
  EXPECT_TRUE(OpenExclusive(dir / "link", Access::kRead).IsOpen());
}

// The power-loss states of a recording: a flushed write stays, a later one
// may go or stay alone or with the others, a creation may vanish until its
// folder is flushed.
TEST(Faults, PowerLossKeepsWhatWasFlushedAndAnyLaterWritesOrder) {
  const ScratchDir dir("quilt-file");
  const std::string a = std::filesystem::weakly_canonical(dir / "a").string();
  const std::string b = std::filesystem::weakly_canonical(dir / "b").string();
  ASSERT_TRUE(WriteFile(a, "0000"));
  faults::StartRecording();
  {
    File file = OpenExclusive(a, Access::kReadWrite);
    ASSERT_TRUE(file.Seek(0) && file.WriteAll("1", 1) && file.Sync());
    ASSERT_TRUE(file.WriteAll("2", 1) && file.WriteAll("3", 1));
    File made = CreateExclusive(b);
    ASSERT_TRUE(made.WriteAll("b", 1) && made.Sync() && SyncFolderOf(b));
  }
  const std::vector<faults::Step> steps = faults::TakeRecording();
  // Write, flush, write, write (a); create, write, flush, folder flush (b).
  ASSERT_EQ(steps.size(), 8u);
  EXPECT_EQ(steps[2].offset, 1);
  const faults::Files before = {{a, "0000"}};
  const auto states = [&](std::size_t point) {
    std::vector<std::string> seen;
    for (const faults::Files& files : faults::PowerLossStates(before, steps, point)) {
      std::string line;
      for (const auto& [path, contents] : files) line += (path == a ? "a=" : "b=") + contents + " ";
      seen.push_back(line);
    }
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    return seen;
  };
  using Lines = std::vector<std::string>;
  EXPECT_EQ(states(0), Lines({"a=0000 "}));
  EXPECT_EQ(states(1), Lines({"a=0000 ", "a=1000 "}));
  EXPECT_EQ(states(2), Lines({"a=1000 "}));
  // Of the two later writes: none, either alone, or both.
  EXPECT_EQ(states(4), Lines({"a=1000 ", "a=1030 ", "a=1200 ", "a=1230 "}));
  // b's name is on the medium only with its folder's flush.
  EXPECT_EQ(states(7), Lines({"a=1000 ", "a=1000 b=b ", "a=1030 ", "a=1030 b=b ", "a=1200 ",
                              "a=1200 b=b ", "a=1230 ", "a=1230 b=b "}));
  EXPECT_EQ(states(8), Lines({"a=1000 b=b ", "a=1030 b=b ", "a=1200 b=b ", "a=1230 b=b "}));
}
#endif

#if !defined(_WIN32)  // fork
// A replacement killed between naming its new file and renaming it over
// the target leaves ".quilt-PID-N" behind; the stale ones, of processes that
// no longer run, are removed, and nothing else is.
TEST(RemoveStaleTemporaries, RemovesOnlyThoseOfDeadProcesses) {
  const ScratchDir dir("quilt-stale");
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string of_dead = ".quilt-" + std::to_string(dead);
  ASSERT_TRUE(CreateDirectory(dir / (of_dead + "-4")));  // a folder is left alone
  // Left alone: ours (this process runs), a tile, and names of another shape.
  std::vector<std::string> kept = {".quilt-" + std::to_string(::getpid()) + "-1",
                                   "tqrs.jpg",
                                   of_dead + "-x",
                                   ".quilt--3",
                                   of_dead.substr(1) + "-3",
                                   of_dead + "-4"};
  for (const std::string& name : kept) {
    if (name != of_dead + "-4") {
      ASSERT_TRUE(WriteFile(dir / name, "bytes"));
    }
  }
  ASSERT_TRUE(WriteFile(dir / (of_dead + "-3"), "a whole tile"));
  EXPECT_EQ(RemoveStaleTemporaries(dir.path()), 1);
  std::vector<std::string> left = Entries(dir.path());
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
}
#endif

// Bytes copied at an offset or at the source's position land at the
// destination's position; a source that ends early, or a negative count,
// is a read failure.
TEST(CopyBytes, CopiesAtAnOffsetOrAtThePosition) {
  const ScratchDir dir("quilt-copy");
  ASSERT_TRUE(WriteFile(dir / "from", "0123456789"));
  File from = OpenPlainRead(dir / "from");
  File to = CreateExclusive(dir / "to");
  ASSERT_TRUE(from.IsOpen());
  ASSERT_TRUE(to.IsOpen());
  ASSERT_TRUE(to.WriteAll("ab", 2));
  // "23456": five bytes from offset 2, after the "ab" already there.
  EXPECT_EQ(CopyBytes(from, 2, to, 5), Copied::kAll);
  // "456" from the position 4, which then stands at 7.
  ASSERT_TRUE(from.Seek(4));
  EXPECT_EQ(CopyBytes(from, -1, to, 3), Copied::kAll);
  char next = 0;
  ASSERT_TRUE(from.ReadExact(&next, 1));
  EXPECT_EQ(next, '7');
  EXPECT_EQ(CopyBytes(from, 0, to, 0), Copied::kAll);
  to.Close();
  EXPECT_EQ(ReadFile(dir / "to"), "ab23456456");

  File other = CreateExclusive(dir / "other");
  ASSERT_TRUE(other.IsOpen());
  EXPECT_EQ(CopyBytes(from, 0, other, 20), Copied::kReadFailed) << "ten bytes, not twenty";
  errno = 0;
  EXPECT_EQ(CopyBytes(from, 0, other, -1), Copied::kReadFailed);
  EXPECT_EQ(errno, EINVAL);
}

// The fault layer strikes the n-th write or flush from its arming, once.
TEST(Faults, StrikeTheNthWriteOrFlushOnce) {
  const ScratchDir dir("quilt-faults");
  const std::string eight = "12345678";
  const struct {
    faults::Fault fault;
    std::int64_t n;
    bool first, sync, second;  // the writes' and the flush's results
    int error;
    const char* left;  // what the file holds afterwards
  } cases[] = {
      {faults::Fault::kFail, 1, false, true, true, EIO, "12345678"},
      {faults::Fault::kFail, 2, true, false, true, EIO, "1234567812345678"},
      // Half a write, then the disk is full: the rest of that write fails.
      {faults::Fault::kShort, 1, false, true, true, ENOSPC, "123412345678"},
      {faults::Fault::kShort, 3, true, true, false, ENOSPC, "123456781234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.fault)) + " at " + std::to_string(c.n));
    File file = CreateExclusive(dir / "file");
    ASSERT_TRUE(file.IsOpen());
    faults::Arm(c.n, c.fault);
    errno = 0;
    EXPECT_EQ(file.WriteAll(eight.data(), eight.size()), c.first);
    EXPECT_EQ(file.Sync(), c.sync);
    EXPECT_EQ(file.WriteAll(eight.data(), eight.size()), c.second);
    EXPECT_EQ(errno, c.error);
    // A short write is two calls: its half, and the rest that fails.
    EXPECT_EQ(faults::Count(), c.fault == faults::Fault::kShort ? 4 : 3);
    faults::Disarm();
    file.Close();
    EXPECT_EQ(ReadFile(dir / "file"), c.left);
  }
}

}  // namespace
}  // namespace quilt::platform
