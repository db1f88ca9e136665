// The kernel's notices of a served file: counted for the file's own inode
// and for its name in its folder only, and what a source concludes from
// them.
#include "serve/file_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/file.h"
#include "support/scratch.h"

namespace quilt::serve {
namespace {

using testing::ScratchDir;
using testing::WriteFile;

TEST(FileWatchTest, CountsNoticesOfTheFileAndOfItsNameOnly) {
  ScratchDir dir;
  const std::string path = dir / "tiles";
  WriteFile(path, "first");
  const platform::File file = platform::OpenPlainRead(path);
  const auto watch = FileWatch::Start(file.fd(), path);
  ASSERT_NE(watch, nullptr);
  struct Step {
    const char* what;
    std::function<void()> change;
    bool counted;
  };
  const Step steps[] = {
      {"another file written in the folder", [&] { WriteFile(dir / "other", "x"); }, false},
      {"another file renamed in the folder",
       [&] { std::filesystem::rename(dir / "other", dir / "tiles2"); }, false},
      {"the file read", [&] { std::ifstream(path).get(); }, false},
      {"the file appended to", [&] { std::ofstream(path, std::ios::app) << "more"; }, true},
      {"its mode changed", [&] { ::chmod(path.c_str(), 0444); }, true},
      {"another file renamed over it",
       [&] {
         WriteFile(dir / "next", "second");
         std::filesystem::rename(dir / "next", path);
       },
       true},
      // The name now names the new file; the watch is still the old one's.
      {"the new file at its name removed", [&] { std::filesystem::remove(path); }, true},
      {"a file created at its name", [&] { WriteFile(path, "third"); }, true},
      {"the file created there written again", [&] { WriteFile(path, "fourth"); }, false},
  };
  for (const Step& step : steps) {
    const std::uint64_t before = watch->Changes();
    step.change();
    ReadNotices();
    EXPECT_EQ(watch->Changes() != before, step.counted) << step.what;
  }
}

TEST(FileWatchTest, NoWatchWithoutAnOpenFileAndANameInAFolder) {
  ScratchDir dir;
  WriteFile(dir / "tiles", "first");
  const platform::File file = platform::OpenPlainRead(dir / "tiles");
  // A watch half made is given up whole, and the next one still works.
  EXPECT_EQ(FileWatch::Start(-1, dir / "tiles"), nullptr);
  EXPECT_EQ(FileWatch::Start(file.fd(), dir / "tiles/"), nullptr);
  EXPECT_EQ(FileWatch::Start(file.fd(), dir / "missing/tiles"), nullptr);
  EXPECT_NE(FileWatch::Start(file.fd(), dir / "tiles"), nullptr);
}

TEST(FileWatchTest, AStateIsQuietOnlyWhileLoopsReadTheNoticesAndNoneCameSinceItsLook) {
  ScratchDir dir;
  const std::string path = dir / "tiles";
  WriteFile(path, "first");
  const platform::File file = platform::OpenPlainRead(path);
  WatchedState state;
  state.Watch(file.fd(), path);
  using Verdict = WatchedState::Verdict;
  // No server reads the notices in this test until it says so.
  ASSERT_FALSE(NoticesRead());
  EXPECT_EQ(state.Check(), Verdict::kUnwatched);
  CountNoticeReader(1);
  EXPECT_EQ(state.Check(), Verdict::kChanged);  // never looked at since its watch began
  state.Looked(state.Changes());
  EXPECT_EQ(state.Check(), Verdict::kQuiet);
  const std::uint64_t look = state.Changes();
  std::ofstream(path, std::ios::app) << "more";
  ReadNotices();
  EXPECT_EQ(state.Check(), Verdict::kChanged);
  // A look that began before the notice covers nothing after it.
  state.Looked(look);
  EXPECT_EQ(state.Check(), Verdict::kChanged);
  state.Looked(state.Changes());
  EXPECT_EQ(state.Check(), Verdict::kQuiet);
  CountNoticeReader(-1);
  EXPECT_EQ(state.Check(), Verdict::kUnwatched);
}

}  // namespace
}  // namespace quilt::serve
