/*
 * Makes a folder for one run and deletes it with the object. The process id in the folder's name
 * ties it to its owner, so that each new ScratchFolder can first clear away those whose owner has
 * ended.
 */
#include "cli/scratch_folder.h"

#include <stdlib.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cli/errors.h"
#include "core/temporary_name.h"
#include "core/text.h"
#include "platform/file.h"

namespace quilt::tool {
namespace {

std::uint32_t ThisProcess() {
#if defined(_WIN32)
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

}  // namespace

int RemoveStaleScratchFolders(const std::string& parent, const std::string& prefix) {
  int removed = 0;
  for (const platform::DirectoryEntry& entry : platform::ListDirectory(parent)) {
    const std::uint32_t owner = core::ScratchFolderOwner(entry.name, prefix);
    // This process's own folders are passed over too, since another ScratchFolder of the same run
    // may still be using one.
    if (owner == 0 || !entry.is_directory || owner == ThisProcess() ||
        platform::ProcessRuns(owner)) {
      continue;
    }
    std::error_code error;
    // remove_all returns 0 when the folder is already gone, as when another run deleted it first,
    // and the largest value on an error; neither counts as removed.
    if (std::filesystem::remove_all(core::JoinPath(parent, entry.name), error) > 0 && !error) {
      ++removed;
    }
  }
  return removed;
}

ScratchFolder::ScratchFolder(const std::string& parent, const std::string& prefix) {
  RemoveStaleScratchFolders(parent, prefix);
#if defined(_WIN32)
  // No mkdtemp: a number counted up until a name is free.
  for (int serial = 0;; ++serial) {
    path_ = core::JoinPath(parent,
                           core::ScratchFolderName(prefix, ThisProcess(), std::to_string(serial)));
    std::error_code error;
    // False without an error means that a directory of this name exists, so the next number is
    // tried.
    if (std::filesystem::create_directory(path_, error)) break;
    if (error || serial == 100) throw Failure(path_ + ": cannot make the directory");
  }
#else
  path_ = core::JoinPath(parent, core::ScratchFolderName(prefix, ThisProcess(), "XXXXXX"));
  // mkdtemp writes the name it chose over the X's in place, so path_ then holds the real one.
  if (::mkdtemp(path_.data()) == nullptr)
    throw Failure(path_ + ": cannot make the directory: " + std::strerror(errno));
#endif
}

ScratchFolder::~ScratchFolder() {
  // With an error code remove_all doesn't throw on a file it can't delete, which in a destructor
  // would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace quilt::tool
