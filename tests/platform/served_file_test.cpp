// The tile server's file calls: opening beneath a folder, and sending a
// file's bytes to a socket.
#include "platform/served_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/scratch.h"

namespace quilt::platform {
namespace {

using quilt::testing::MakeFifo;
using quilt::testing::ScratchDir;
using quilt::testing::WriteFile;

std::string Contents(File& file) {
  char bytes[16];
  const std::optional<std::size_t> got = file.Read(bytes, sizeof bytes);
  return got ? std::string(bytes, *got) : "(unreadable)";
}

// root/ holds a.jpg ("A") and sub/b.jpg ("B"), links that stay inside and
// links that leave; outside/ beside it holds a file no open below root/
// may reach.
class OpenPlainReadBeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir_ / "root").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((dir_ / "root/sub").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((dir_ / "outside").c_str(), 0777), 0);
    ASSERT_TRUE(WriteFile(dir_ / "root/a.jpg", "A"));
    ASSERT_TRUE(WriteFile(dir_ / "root/sub/b.jpg", "B"));
    ASSERT_TRUE(WriteFile(dir_ / "outside/secret", "S"));
    Link("../a.jpg", "root/sub/inner");
    Link("sub", "root/folder");
    Link("../outside/secret", "root/up");
    Link("sub/../../outside/secret", "root/through");
    Link(dir_ / "root/a.jpg", "root/absolute");  // absolute, though it names a file inside
    Link("loop", "root/loop");
    fifo_ = MakeFifo(dir_ / "root/pipe");
    folder_ = OpenFolder(dir_ / "root");
    ASSERT_TRUE(folder_.IsOpen());
  }

  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (dir_ / name).c_str()), 0) << name;
  }

  // What the open beneath root/ reads, or "closed".
  std::string Open(const std::string& relative) {
    FileStatus status;
    File file = OpenPlainReadBeneath(folder_, relative, status);
    if (!file.IsOpen()) return "closed";
    return Contents(file);
  }

  const ScratchDir dir_{"quilt-beneath"};
  File folder_;
  bool fifo_ = false;
};

TEST_F(OpenPlainReadBeneathTest, OpensPlainFilesInsideAndFollowsLinksThatStayInside) {
  EXPECT_EQ(Open("a.jpg"), "A");
  EXPECT_EQ(Open("sub/b.jpg"), "B");
  EXPECT_EQ(Open("./sub//b.jpg"), "B");
  EXPECT_EQ(Open("sub/../a.jpg"), "A") << "\"..\" that stays inside";
  EXPECT_EQ(Open("sub/inner"), "A") << "a link to ../a.jpg from sub/";
  EXPECT_EQ(Open("folder/b.jpg"), "B") << "through a link to a folder inside";
  EXPECT_EQ(Open("folder/inner"), "A") << "sub/inner, reached through folder";
}

TEST_F(OpenPlainReadBeneathTest, RefusesEverythingElse) {
  EXPECT_EQ(Open("../outside/secret"), "closed");
  EXPECT_EQ(Open("sub/../../outside/secret"), "closed");
  EXPECT_EQ(Open("up"), "closed") << "a link out of the folder";
  EXPECT_EQ(Open("through"), "closed") << "a link that climbs out through sub/";
  EXPECT_EQ(Open(dir_ / "root/a.jpg"), "closed") << "an absolute path";
  EXPECT_EQ(Open("absolute"), "closed") << "an absolute link";
  EXPECT_EQ(Open("loop"), "closed");
  EXPECT_EQ(Open("sub"), "closed") << "a folder is no plain file";
  EXPECT_EQ(Open("sub/"), "closed");
  EXPECT_EQ(Open("a.jpg/"), "closed") << "a trailing slash asks for a folder";
  EXPECT_EQ(Open("missing"), "closed");
  EXPECT_EQ(Open(""), "closed");
  if (fifo_) {
    EXPECT_EQ(Open("pipe"), "closed") << "and the open did not block";
  }
  FileStatus status;
  EXPECT_FALSE(OpenPlainReadBeneath(File(), "a.jpg", status).IsOpen());
}

TEST_F(OpenPlainReadBeneathTest, GivesTheFilesStatus) {
  FileStatus status;
  File file = OpenPlainReadBeneath(folder_, "sub/inner", status);
  ASSERT_TRUE(file.IsOpen());
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "root/a.jpg").c_str(), &st), 0);
  EXPECT_EQ(status.size, 1);
  EXPECT_EQ(status.inode, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(status.device, static_cast<std::uint64_t>(st.st_dev));
  const std::optional<FileStatus> by_path = StatusOf(dir_ / "root/a.jpg");
  ASSERT_TRUE(by_path);
  EXPECT_EQ(by_path->inode, status.inode);
  EXPECT_EQ(by_path->modified_ns, status.modified_ns);
  const std::optional<FileStatus> by_file = StatusOf(file);
  ASSERT_TRUE(by_file);
  EXPECT_EQ(by_file->inode, status.inode);
  EXPECT_FALSE(StatusOf(dir_ / "missing"));
}

// A name's own status: a plain file's, as its open gives it; nothing for a
// link at the last name (wherever it leads), a folder, a FIFO or nothing.
TEST_F(OpenPlainReadBeneathTest, StatusOfNameIsThePlainFileAtTheName) {
  FileStatus opened;
  const File file = OpenPlainReadBeneath(folder_, "sub/b.jpg", opened);
  ASSERT_TRUE(file.IsOpen());
  const std::optional<FileStatus> named = StatusOfName(folder_, "./sub/b.jpg");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->inode, opened.inode);
  EXPECT_EQ(named->device, opened.device);
  EXPECT_EQ(named->size, opened.size);
  EXPECT_EQ(named->modified_ns, opened.modified_ns);
  EXPECT_EQ(named->changed_ns, opened.changed_ns);
  EXPECT_TRUE(StatusOfName(folder_, "folder/b.jpg")) << "a linked folder on the way";
  for (const char* name : {"sub/inner", "up", "loop", "sub", "pipe", "missing"})
    EXPECT_FALSE(StatusOfName(folder_, name)) << name;
  EXPECT_FALSE(StatusOfName(File(), "a.jpg"));
}

TEST(SendFileBytes, SendsFromTheOffsetAndSaysWhenTheFileEnds) {
  const ScratchDir dir("quilt-send");
  ASSERT_TRUE(WriteFile(dir / "tile", "0123456789"));
  File file = OpenPlainRead(dir / "tile");
  ASSERT_TRUE(file.IsOpen());
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  const File out(ends[0]);
  const File in(ends[1]);
  // Four bytes from offset 3: "3456", and the offset then stands at 7. A
  // socket that takes fewer may send fewer; then the rest follows.
  std::int64_t offset = 3;
  std::string received;
  while (offset < 7) {
    const std::int64_t sent = SendFileBytes(out.fd(), file, offset, 7 - offset);
    ASSERT_GT(sent, 0);
    char bytes[8];
    ASSERT_EQ(::read(in.fd(), bytes, sent), sent);
    received.append(bytes, sent);
  }
  EXPECT_EQ(received, "3456");
  EXPECT_EQ(offset, 7);
  offset = 10;
  EXPECT_EQ(SendFileBytes(out.fd(), file, offset, 5), 0) << "the file ends at 10";
  EXPECT_EQ(offset, 10);
}

}  // namespace
}  // namespace quilt::platform
