#include "cli/scratch_folder.h"

#include <stdlib.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cli/errors.h"

namespace quilt::tool {

ScratchFolder::ScratchFolder(std::string pattern) : path_(std::move(pattern)) {
#if defined(_WIN32)
  // No mkdtemp: a folder named by the process.
  path_.replace(path_.size() - 6, 6, std::to_string(::GetCurrentProcessId()));
  std::error_code error;
  if (!std::filesystem::create_directory(path_, error))
    throw Failure(path_ + ": cannot make the directory");
#else
  if (::mkdtemp(path_.data()) == nullptr)
    throw Failure(path_ + ": cannot make the directory: " + std::strerror(errno));
#endif
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace quilt::tool
