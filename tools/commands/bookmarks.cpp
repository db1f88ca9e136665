// quilt bookmarks FILE list | add | get | delete.
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "cli/errors.h"
#include "commands/commands.h"
#include "core/bookmark_format.h"
#include "core/limits.h"
#include "platform/file.h"
#include "quilt/host.hpp"
#include "quilt/quilt.h"

namespace quilt::tool {
namespace {

// The count a bookmark file's header claims (0 when the file ends inside
// it), or nothing when the file can't be read.
std::optional<int32_t> ClaimedCount(const std::string& path) {
  platform::File file = platform::OpenPlainRead(path);
  std::array<std::byte, core::kBookmarkHeaderSize> header{};
  const std::optional<std::size_t> got =
      file.IsOpen() ? file.Read(header.data(), header.size()) : std::nullopt;
  if (!got) return std::nullopt;
  return *got < header.size() ? 0 : core::DecodeBookmarkCount(header.data());
}

[[noreturn]] void FailHeld(const std::string& path) {
  throw Failure(path + ": held by another process");
}

// An open bookmark list; closing writes it back to its file. The library
// reads an empty list from a file another opener holds, and would print it
// as the file's: such a file is refused.
class Bookmarks {
 public:
  explicit Bookmarks(const std::string& path) {
    const bool existed = platform::FileExists(path);
    if (existed && !platform::OpenExclusive(path, platform::Access::kReadWrite).IsOpen()) {
      if (platform::OpenExclusive(path, platform::Access::kRead).IsOpen())
        throw Failure(path + ": the bookmark file is read-only");
      FailHeld(path);
    }
    list_ = _NavigateOpen(path.c_str());
    if (list_ == nullptr) throw Failure(path + ": cannot open the bookmark file");
    if (!existed) return;
    // Taken between the check and the library's read: a load that failed
    // leaves an empty list while the file claims bookmarks.
    const std::optional<int32_t> claimed = ClaimedCount(path);
    if (!claimed || (*claimed > 0 && Count() == 0)) {
      // Held here, the file is not replaced by the list's save at close.
      const platform::File hold = platform::OpenExclusive(path, platform::Access::kReadWrite);
      _NavigateClose(list_);
      FailHeld(path);
    }
  }
  ~Bookmarks() { _NavigateClose(list_); }
  Bookmarks(const Bookmarks&) = delete;
  Bookmarks& operator=(const Bookmarks&) = delete;
  quilt_bookmarks* get() const { return list_; }
  int32_t Count() const {
    StringList names;
    return _GetBookMarkList(list_, names);
  }

 private:
  quilt_bookmarks* list_ = nullptr;
};

struct BookmarkArgs {
  std::string file;
  std::string name;
  int32_t first = 0, second = 0;
  int32_t position = -1;
};

// The library opens any file as a list (an empty one when it is no bookmark
// file) and writes the list over it at close; the tool refuses other files.
void CheckKind(const std::string& path) {
  if (!platform::FileExists(path)) return;
  std::array<std::byte, core::kBookmarkMagicSize> magic;
  if (!platform::OpenPlainRead(path).ReadAt(magic.data(), magic.size(), 0) ||
      !core::IsBookmarkMagic(magic.data()))
    throw Failure(path + ": not a bookmark file");
}

void RequireFile(const std::string& path) {
  if (!platform::FileExists(path)) throw Failure(path + ": no such bookmark file");
  CheckKind(path);
}

// The library reports no failed write: the file must hold the header and
// count records.
void CheckWritten(const std::string& path, int32_t count) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || info.st_size != core::BookmarkFileSize(count))
    throw Failure(path + ": cannot write the bookmark file");
}

void CheckPosition(int32_t position, int32_t count) {
  if (position < 0 || position >= count)
    throw Failure("position " + std::to_string(position) + " is not in the list (" +
                  std::to_string(count) + " bookmarks)");
}

int RunList(const BookmarkArgs& a) {
  RequireFile(a.file);
  Bookmarks list(a.file);
  StringList names;
  const int32_t count = _GetBookMarkList(list.get(), names);
  for (int32_t i = 0; i < count; ++i) {
    int32_t first = 0, second = 0;
    char name[core::kNameFieldSize] = {};
    _GetNavigateBookmark(list.get(), i, &first, &second, name);
    std::printf("%d\t%d\t%d\t%s\n", i, first, second, name);
  }
  return 0;
}

int RunAdd(const BookmarkArgs& a) {
  CheckKind(a.file);
  int32_t added = 0, count = 0;
  {
    Bookmarks list(a.file);
    count = list.Count();
    const int32_t position = a.position < 0 ? count : a.position;
    if (position > count)
      throw Failure("position " + std::to_string(position) + " is past the end of the list (" +
                    std::to_string(count) + " bookmarks)");
    added = _AddNavigateBookmark(list.get(), position, a.first, a.second, a.name.c_str());
  }
  CheckWritten(a.file, count + 1);
  std::printf("%d\n", added);
  return 0;
}

int RunGet(const BookmarkArgs& a) {
  RequireFile(a.file);
  Bookmarks list(a.file);
  CheckPosition(a.position, list.Count());
  int32_t first = 0, second = 0;
  char name[core::kNameFieldSize] = {};
  _GetNavigateBookmark(list.get(), a.position, &first, &second, name);
  std::printf("%d\t%d\t%s\n", first, second, name);
  return 0;
}

int RunDelete(const BookmarkArgs& a) {
  RequireFile(a.file);
  int32_t count = 0;
  {
    Bookmarks list(a.file);
    count = list.Count();
    CheckPosition(a.position, count);
    _DeleteNavigateBookmark(list.get(), a.position);
  }
  CheckWritten(a.file, count - 1);
  return 0;
}

}  // namespace

void AddBookmarks(CLI::App& app, Action& action) {
  CLI::App* sub = app.add_subcommand("bookmarks", "List and edit a bookmark file");
  auto args = std::make_shared<BookmarkArgs>();
  sub->add_option("file", args->file, "Bookmark file")->required();
  sub->require_subcommand(1);

  CLI::App* list = sub->add_subcommand("list", "Print position, numbers and name of each bookmark");
  list->callback([&action, args] { action = [args] { return RunList(*args); }; });

  CLI::App* add = sub->add_subcommand("add", "Add a bookmark (the file is made when missing)");
  add->add_option("name", args->name, "Name (cut to 255 characters)")->required();
  add->add_option("first", args->first, "First number")->required();
  add->add_option("second", args->second, "Second number")->required();
  add->add_option("-a,--at", args->position, "Position to insert at (default: the end)")
      ->check(CLI::NonNegativeNumber);
  add->callback([&action, args] { action = [args] { return RunAdd(*args); }; });

  CLI::App* get = sub->add_subcommand("get", "Print the numbers and name of one bookmark");
  get->add_option("position", args->position, "Position from 0")->required();
  get->callback([&action, args] { action = [args] { return RunGet(*args); }; });

  CLI::App* del = sub->add_subcommand("delete", "Delete one bookmark");
  del->add_option("position", args->position, "Position from 0")->required();
  del->callback([&action, args] { action = [args] { return RunDelete(*args); }; });
}

}  // namespace quilt::tool
