// The bookmark exports and their file, through the C interface a host uses.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "quilt/host.hpp"
#include "quilt/quilt.h"
#include "support/cache_files.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;
using quilt::testing::BookmarkHeader;
using quilt::testing::BookmarkRecord;
using quilt::testing::Entries;
using quilt::testing::ReadFile;
using quilt::testing::ScratchDir;
using quilt::testing::WriteFile;

// Bytes is std::string, so the zero bytes inside headers and records are copied like the others;
// nothing here stops at a NUL.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// What one read gives back. The defaulted comparison covers all three members, so whole lists can
// be compared with a single EXPECT_EQ.
struct Bookmark {
  int32_t first;
  int32_t second;
  std::string name;
  bool operator==(const Bookmark&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints a readable list when a comparison
// fails; it must stay in the namespace of Bookmark for that.
std::ostream& operator<<(std::ostream& out, const Bookmark& b) {
  return out << "{" << b.first << ", " << b.second << ", \"" << b.name << "\"}";
}

// Every bookmark of the list, read through _GetNavigateBookmark.
std::vector<Bookmark> ReadAll(quilt_bookmarks* list) {
  // The list is read in two ways, as a listing of names and position by position, and the two must
  // agree. Each ReadAll in a test therefore checks both exports.
  quilt::StringList names;
  const int32_t count = _GetBookMarkList(list, names);
  std::vector<Bookmark> out;
  for (int32_t i = 0; i < count; ++i) {
    // The -7 values are fillers: a call that claims success without setting the numbers shows up
    // as a wrong bookmark.
    Bookmark b{-7, -7, ""};
    char buffer[256];
    // Success is reported by returning the caller's own buffer. Its 256 bytes hold the longest
    // name, 255 characters, and the NUL.
    EXPECT_EQ(_GetNavigateBookmark(list, i, &b.first, &b.second, buffer), buffer);
    b.name = buffer;
    EXPECT_EQ(names[i], b.name) << "listed name " << i;
    out.push_back(b);
  }
  // The returned count and the size of the host's list must match, or the loop above has missed
  // names.
  EXPECT_EQ(names.Count(), count);
  return out;
}

// GoogleTest makes a new fixture object for each test, so no test sees another's list or file. The
// path is only composed in SetUp: a test that wants a file there beforehand writes it itself.
class BookmarksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    path_ = (dir_ / "places.qbk").string();
  }

  // The names in the test directory, to see that no temporary file is left.
  std::vector<std::string> DirectoryNames() const { return Entries(dir_.string()); }

  // Declared before dir_ and path_, which SetUp derives from it, and destroyed after them.
  ScratchDir scratch_{"quilt-bookmarks"};
  fs::path dir_;
  std::string path_;
};

TEST_F(BookmarksTest, OpenCreatesAnEmptyFileAtOnceAndCloseWritesTheList) {
  quilt_bookmarks* list = _NavigateOpen(path_.c_str());
  ASSERT_NE(list, nullptr);
  // Four magic bytes and a four-byte count of 0: the whole file of an empty list, 8 bytes.
  EXPECT_EQ(ReadFile(path_), (Bytes{0x71, 0x62, 0x6B, 0x20, 0, 0, 0, 0}));

  EXPECT_EQ(_AddNavigateBookmark(list, 0, 1, 2, "A"), 0);
  // A negative number and the largest one check that both fields are stored as full signed 32-bit
  // values.
  EXPECT_EQ(_AddNavigateBookmark(list, 1, -3, INT32_MAX, "Bb"), 1);
  EXPECT_EQ(ReadFile(path_).size(), 8u) << "adding changes only the list in memory";
  _NavigateClose(list);

  EXPECT_EQ(ReadFile(path_), Concat({BookmarkHeader(2), BookmarkRecord(1, 2, "A"),
                                     BookmarkRecord(-3, INT32_MAX, "Bb")}));
  // The directory holds the one file and nothing else, so neither the open nor the save left a
  // helper file behind.
  EXPECT_EQ(DirectoryNames(), std::vector<std::string>{"places.qbk"});
}

TEST_F(BookmarksTest, InsertionOrderAndListing) {
  quilt_bookmarks* list = _NavigateOpen(path_.c_str());
  quilt::StringList empty;
  // An entry put in beforehand tells a list that was cleared from one that was merely not added
  // to.
  empty.Add("stale");
  EXPECT_EQ(_GetBookMarkList(list, empty), 0);
  EXPECT_EQ(empty.Count(), 0) << "the host's list is cleared";

  // Traced: A; then B at 0 gives B, A; C at 2 gives B, A, C; the null name at 1 gives B, "", A, C.
  // Each call returns the position it was given, and a null name is kept as an empty one.
  EXPECT_EQ(_AddNavigateBookmark(list, 0, 10, 11, "A"), 0);
  EXPECT_EQ(_AddNavigateBookmark(list, 0, 20, 21, "B"), 0);
  EXPECT_EQ(_AddNavigateBookmark(list, 2, 30, 31, "C"), 2);  // at the count: appends
  EXPECT_EQ(_AddNavigateBookmark(list, 1, 40, 41, nullptr), 1);
  EXPECT_EQ(ReadAll(list),
            (std::vector<Bookmark>{{20, 21, "B"}, {40, 41, ""}, {10, 11, "A"}, {30, 31, "C"}}));

  // Positions are those of the moment: removing 1 leaves B, A, C, so the following 0 removes B and
  // leaves A, C.
  _DeleteNavigateBookmark(list, 1);
  _DeleteNavigateBookmark(list, 0);
  EXPECT_EQ(ReadAll(list), (std::vector<Bookmark>{{10, 11, "A"}, {30, 31, "C"}}));
  _NavigateClose(list);
}

TEST_F(BookmarksTest, LongNamesAreCutTo255Characters) {
  quilt_bookmarks* list = _NavigateOpen(path_.c_str());
  const std::string name300(300, 'n');
  const std::string name255(255, 'n');
  ASSERT_EQ(_AddNavigateBookmark(list, 0, 5, 6, name300.c_str()), 0);

  // Larger than the 256 bytes the call may write, so that an overrun would land in this array,
  // where the fill of 'x' reveals it.
  char buffer[300];
  std::memset(buffer, 'x', sizeof buffer);
  int32_t first = 0, second = 0;
  ASSERT_EQ(_GetNavigateBookmark(list, 0, &first, &second, buffer), buffer);
  EXPECT_EQ(std::string(buffer), name255);
  // Index 255 holds the NUL, so 256 is the first byte that must stay untouched.
  EXPECT_EQ(buffer[256], 'x') << "at most 256 bytes are written";
  EXPECT_EQ(ReadAll(list), (std::vector<Bookmark>{{5, 6, name255}}));

  _NavigateClose(list);
  // 255 characters and the NUL fill the field exactly.
  EXPECT_EQ(ReadFile(path_), Concat({BookmarkHeader(1), BookmarkRecord(5, 6, name255)}));
}

TEST_F(BookmarksTest, PositionsOutsideTheListChangeAndWriteNothing) {
  quilt_bookmarks* list = _NavigateOpen(path_.c_str());
  _AddNavigateBookmark(list, 0, 1, 1, "one");
  _AddNavigateBookmark(list, 1, 2, 2, "two");
  const std::vector<Bookmark> before = {{1, 1, "one"}, {2, 2, "two"}};

  // With two bookmarks, 2 is the first position past the end: wrong for reading and deleting,
  // though right for inserting. The extreme values would expose arithmetic on the position that
  // overflows before the range check.
  for (int32_t position : {-1, 2, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(position);
    _DeleteNavigateBookmark(list, position);

    // Recognisable values in all three outputs show that a refused read returns null and also
    // writes nothing.
    int32_t first = 99, second = 98;
    char buffer[256];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(_GetNavigateBookmark(list, position, &first, &second, buffer), nullptr);
    EXPECT_EQ(first, 99);
    EXPECT_EQ(second, 98);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(ReadAll(list), before);
  }
  // Insertion takes 0 to the count; 2 is valid there, 3 and -1 are not.
  for (int32_t position : {-1, 3, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(position);
    EXPECT_EQ(_AddNavigateBookmark(list, position, 7, 7, "seven"), -1);
    EXPECT_EQ(ReadAll(list), before);
  }
  _NavigateClose(list);
  _NavigateClose(nullptr);  // ignored
}

TEST_F(BookmarksTest, CloseAndReopenGivesTheSameList) {
  // The edges of what a record holds: both integer limits, an empty name, bytes outside printable
  // ASCII, and a name that fills its field. Names must come back byte for byte, with no conversion
  // of the character set.
  const std::vector<Bookmark> bookmarks = {{0, 0, "origin"},
                                           {INT32_MIN, INT32_MAX, "extremes"},
                                           {-1, 123456789, ""},
                                           {42, -42, "caf\xE9 \x7F~"},
                                           {3, 4, std::string(255, 'w')}};
  quilt_bookmarks* list = _NavigateOpen(path_.c_str());
  for (std::size_t i = 0; i < bookmarks.size(); ++i) {
    const Bookmark& b = bookmarks[i];
    // At each step i equals the current count, so every call appends and the order of the vector
    // is kept.
    _AddNavigateBookmark(list, static_cast<int32_t>(i), b.first, b.second, b.name.c_str());
  }
  _NavigateClose(list);

  list = _NavigateOpen(path_.c_str());
  EXPECT_EQ(ReadAll(list), bookmarks);
  _NavigateClose(list);
  // The first close wrote a list built by calls, the second one a list loaded from a file. This
  // third open checks that loading and saving again changes nothing.
  list = _NavigateOpen(path_.c_str());
  EXPECT_EQ(ReadAll(list), bookmarks);
  _NavigateClose(list);
}

TEST_F(BookmarksTest, BytesAfterTheNameSurviveAReadAndAWrite) {
  // A record read from a file keeps every byte the file had, the meaningless
  // ones after the name's NUL included.
  Bytes record = BookmarkRecord(8, 9, std::string("kept\0junk", 9));
  // The last byte of the record is also the last of the name field. Setting it shows that the
  // field is kept to its very end, not just as far as the junk.
  record.back() = static_cast<char>(0xEE);
  const Bytes file = Concat({BookmarkHeader(1), record});
  WriteFile(path_, file);

  quilt_bookmarks* list = _NavigateOpen(path_.c_str());
  EXPECT_EQ(ReadAll(list), (std::vector<Bookmark>{{8, 9, "kept"}}));
  _NavigateClose(list);
  EXPECT_EQ(ReadFile(path_), file);
}

TEST_F(BookmarksTest, DamagedAndShortFiles) {
  // Fills all 256 bytes of the name field, which leaves no room for a NUL; the reader has to give
  // up the last 'z' and return 255.
  const std::string no_nul(256, 'z');
  // Two little-endian numbers, 7 and 8, and the first two bytes of a name. The bytes that are
  // lacking read as zero, which ends the name after "ab".
  const Bytes partial = {7, 0, 0, 0, 8, 0, 0, 0, 'a', 'b'};  // a third record cut after 10 bytes
  struct Case {
    const char* what;
    Bytes file;
    std::vector<Bookmark> expected;
  };
  // Each case gives the raw file and the list that opening it must yield. Opening never fails
  // here: a file that can't be understood gives an empty list.
  const Case cases[] = {
      {"count 3, two whole records: the third is empty",
       Concat({BookmarkHeader(3), BookmarkRecord(1, 2, "one"), BookmarkRecord(3, 4, "two")}),
       {{1, 2, "one"}, {3, 4, "two"}, {0, 0, ""}}},
      {"a record cut short keeps the bytes there are",
       Concat(
           {BookmarkHeader(3), BookmarkRecord(1, 2, "one"), BookmarkRecord(3, 4, "two"), partial}),
       {{1, 2, "one"}, {3, 4, "two"}, {7, 8, "ab"}}},
      {"a name field without a NUL ends at its last byte",
       Concat({BookmarkHeader(1), BookmarkRecord(5, 5, no_nul)}),
       {{5, 5, std::string(255, 'z')}}},
      {"records beyond the count are ignored",
       Concat({BookmarkHeader(1), BookmarkRecord(1, 1, "a"), BookmarkRecord(2, 2, "b")}),
       {{1, 1, "a"}}},
      {"a negative count loads nothing",
       Concat({BookmarkHeader(-5), BookmarkRecord(1, 1, "a")}),
       {}},
      {"a count cut short loads nothing", Bytes{0x71, 0x62, 0x6B, 0x20, 1, 0}, {}},
      {"not a bookmark file", Bytes{'q', 'b', 'k', '!', 0, 0, 0, 0}, {}},
      {"shorter than the magic", Bytes{0x71, 0x62}, {}},
      {"empty file", Bytes{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path_, c.file);
    quilt_bookmarks* list = _NavigateOpen(path_.c_str());
    EXPECT_EQ(ReadAll(list), c.expected);
    _NavigateClose(list);
    // Whatever was there, close leaves a complete file of the list.
    list = _NavigateOpen(path_.c_str());
    // This read sees what the close above wrote, so the list as loaded, with its filled-up or
    // dropped records, has become the content of the file.
    EXPECT_EQ(ReadAll(list), c.expected);
    _NavigateClose(list);
  }
}

TEST_F(BookmarksTest, AHugeCountIsBoundedByTheFileSize) {
  // One record present and a count of 2^31 - 1: the list holds the record and
  // at most 256 empty ones after it, not two billion.
  WriteFile(path_, Concat({BookmarkHeader(INT32_MAX), BookmarkRecord(1, 2, "real")}));
  quilt_bookmarks* list = _NavigateOpen(path_.c_str());
  quilt::StringList names;
  EXPECT_EQ(_GetBookMarkList(list, names), 1 + 256);
  EXPECT_EQ(names[0], "real");
  // The last of the 257 positions, 0 to 256; it is one of the empty records added after the real
  // one.
  EXPECT_EQ(names[256], "");
  _NavigateClose(list);
  // The empty records are saved too: 8 bytes of header and 257 records of 264 bytes (two 4-byte
  // numbers and a 256-byte name) make 67856.
  EXPECT_EQ(ReadFile(path_).size(), 8u + 264u * 257u);
}

TEST_F(BookmarksTest, AForeignFileIsReplacedAtClose) {
  WriteFile(path_, Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
  quilt_bookmarks* list = _NavigateOpen(path_.c_str());
  EXPECT_TRUE(ReadAll(list).empty());
  _AddNavigateBookmark(list, 0, 1, 2, "new");
  _NavigateClose(list);
  EXPECT_EQ(ReadFile(path_), Concat({BookmarkHeader(1), BookmarkRecord(1, 2, "new")}));
}

TEST_F(BookmarksTest, SavingKeepsTheFilesPermissions) {
  WriteFile(path_, BookmarkHeader(0));
  // Narrower than the usual defaults, so a save that put a newly made file in place without
  // copying the permissions would be noticed.
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
  quilt_bookmarks* list = _NavigateOpen(path_.c_str());
  _AddNavigateBookmark(list, 0, 1, 2, "private");
  _NavigateClose(list);
  EXPECT_EQ(ReadFile(path_), Concat({BookmarkHeader(1), BookmarkRecord(1, 2, "private")}));
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(BookmarksTest, ANameNearTheLengthLimitStillSaves) {
  // 250 characters: any temporary name built by appending to it would pass
  // the 255-byte limit of a file name.
  const std::string path = (dir_ / std::string(250, 'b')).string();
  quilt_bookmarks* list = _NavigateOpen(path.c_str());
  _AddNavigateBookmark(list, 0, 5, 6, "long");
  _NavigateClose(list);
  EXPECT_EQ(ReadFile(path), Concat({BookmarkHeader(1), BookmarkRecord(5, 6, "long")}));
  // The long name is still the only entry, so whatever the save used on the way is gone.
  EXPECT_EQ(DirectoryNames(), std::vector<std::string>{std::string(250, 'b')});
}

TEST_F(BookmarksTest, AReadOnlyFileIsLeftAlone) {
  // chmod 0444 makes the file read-only for root too: the library's
  // read-write open refuses a file without write permission bits.
  for (const Bytes& file :
       {Concat({BookmarkHeader(1), BookmarkRecord(1, 2, "kept")}), Bytes{'f', 'o', 'o'}}) {
    // The two contents, a valid list and a foreign file, must both survive: being read-only
    // decides, not what the file holds.
    WriteFile(path_, file);
    fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    quilt_bookmarks* list = _NavigateOpen(path_.c_str());
    EXPECT_TRUE(ReadAll(list).empty()) << "a file that can't be opened for writing isn't read";
    // The list still takes bookmarks in memory; only the save at close is given up, without an
    // error to the caller.
    _AddNavigateBookmark(list, 0, 3, 4, "lost");
    _NavigateClose(list);
    EXPECT_EQ(ReadFile(path_), file);
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(DirectoryNames(), std::vector<std::string>{"places.qbk"});
    // Writable again first: Windows deletes no read-only file.
    fs::permissions(path_, fs::perms::owner_write, fs::perm_options::add);
    // The next round writes its file at the same path, which would fail on a read-only one left
    // there.
    fs::remove(path_);
  }
}

TEST_F(BookmarksTest, AFileHeldByAnotherOpenerIsLeftAlone) {
  const Bytes file = Concat({BookmarkHeader(1), BookmarkRecord(1, 2, "kept")});
  WriteFile(path_, file);
  {
    // Held while the list is opened: the list starts empty.
    quilt::platform::File holder =
        quilt::platform::OpenExclusive(path_, quilt::platform::Access::kRead);
    // Without the hold the steps below would test an ordinary open, so the test stops here if it
    // was not obtained.
    ASSERT_TRUE(holder.IsOpen());
    quilt_bookmarks* list = _NavigateOpen(path_.c_str());
    EXPECT_TRUE(ReadAll(list).empty());
    _AddNavigateBookmark(list, 0, 3, 4, "lost");
    _NavigateClose(list);
  }
  // (Read once let go: on Windows the holder keeps out every other opener.)
  EXPECT_EQ(ReadFile(path_), file);
  // Held while the list is opened and let go before it is closed: the list
  // that could not be read is not saved over the file.
  {
    // Declared outside the inner block so that the list outlives the holder, whose destructor lets
    // go of the file at the end of that block.
    quilt_bookmarks* list = nullptr;
    {
      quilt::platform::File holder =
          quilt::platform::OpenExclusive(path_, quilt::platform::Access::kRead);
      ASSERT_TRUE(holder.IsOpen());
      list = _NavigateOpen(path_.c_str());
    }
    EXPECT_TRUE(ReadAll(list).empty());
    _AddNavigateBookmark(list, 0, 3, 4, "lost");
    _NavigateClose(list);
    EXPECT_EQ(ReadFile(path_), file);
  }
  // Held only while the list is closed: the file keeps its old list.
  quilt_bookmarks* list = _NavigateOpen(path_.c_str());
  // This time the list was loaded properly, so only the failure to get the file at close keeps the
  // new bookmark out.
  EXPECT_EQ(ReadAll(list), (std::vector<Bookmark>{{1, 2, "kept"}}));
  _AddNavigateBookmark(list, 0, 3, 4, "lost");
  {
    quilt::platform::File holder =
        quilt::platform::OpenExclusive(path_, quilt::platform::Access::kRead);
    ASSERT_TRUE(holder.IsOpen());
    _NavigateClose(list);
  }
  EXPECT_EQ(ReadFile(path_), file);
  EXPECT_EQ(DirectoryNames(), std::vector<std::string>{"places.qbk"});
}

#if !defined(_WIN32)  // a file size limit (rlimit)
TEST_F(BookmarksTest, AFailedSaveLeavesTheOldFileWhole) {
  const Bytes file = Concat({BookmarkHeader(1), BookmarkRecord(1, 2, "kept")});
  WriteFile(path_, file);
  quilt_bookmarks* list = _NavigateOpen(path_.c_str());
  // Inserting at 0 each time pushes "kept" to the end; with it the list has 101 records, 26672
  // bytes as a file.
  for (int32_t i = 0; i < 100; ++i) _AddNavigateBookmark(list, 0, i, i, "filler");

  // The new file (8 + 101 * 264 bytes) can't be written whole under a
  // 4096-byte file size limit, so the write fails part of the way through.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
  // error that the save can handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  _NavigateClose(list);
  // The limit holds for the whole process, so it is lifted right after the close, before the
  // checks and later tests write anything.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(ReadFile(path_), file);
  EXPECT_EQ(DirectoryNames(), std::vector<std::string>{"places.qbk"}) << "no temporary file left";
}

#endif

TEST_F(BookmarksTest, ASymbolicLinkIsFollowedBothWays) {
  const fs::path target = dir_ / "real.qbk";
  WriteFile(target.string(), Concat({BookmarkHeader(1), BookmarkRecord(1, 2, "old")}));
  fs::create_symlink(target, path_);
  quilt_bookmarks* list = _NavigateOpen(path_.c_str());
  EXPECT_EQ(ReadAll(list), (std::vector<Bookmark>{{1, 2, "old"}}));
  _AddNavigateBookmark(list, 1, 3, 4, "new");
  _NavigateClose(list);
  // A save that renamed a new file over the path would replace the link itself and leave the old
  // list in the target; this check and the next rule out both.
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(ReadFile(target.string()),
            Concat({BookmarkHeader(2), BookmarkRecord(1, 2, "old"), BookmarkRecord(3, 4, "new")}));
}

TEST_F(BookmarksTest, PathsWhereNoFileCanBeMade) {
  const std::string missing_dir = (dir_ / "missing" / "places.qbk").string();
  const std::string a_directory = (dir_ / "sub").string();
  fs::create_directory(a_directory);
  for (const std::string& path : {missing_dir, a_directory, std::string()}) {
    SCOPED_TRACE(path);
    // The empty string in the list of paths stands for a null path, since a std::string can't hold
    // one.
    quilt_bookmarks* list = _NavigateOpen(path.empty() ? nullptr : path.c_str());
    ASSERT_NE(list, nullptr);
    // A path that can't be used still gives a working list; the close then has nowhere to save it
    // and must do no harm.
    EXPECT_EQ(_AddNavigateBookmark(list, 0, 1, 2, "works in memory"), 0);
    EXPECT_EQ(ReadAll(list), (std::vector<Bookmark>{{1, 2, "works in memory"}}));
    _NavigateClose(list);
  }
  // Neither open nor close may create the lacking parent folder, turn the directory into a file or
  // leave a temporary file beside it.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_TRUE(fs::is_directory(a_directory));
  EXPECT_EQ(DirectoryNames(), std::vector<std::string>{"sub"});
}

}  // namespace
