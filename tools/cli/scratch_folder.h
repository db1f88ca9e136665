// Folders a command works in for the length of a run.
#pragma once

#include <string>

namespace quilt::tool {

// A folder of its own made in `parent` for the run and deleted, with what it
// holds, when the object goes. Its name is `prefix`, the process id and a
// part no other run has; the folders of that prefix left by processes that
// no longer run (killed where they stood) are deleted first. Throws Failure
// naming the folder when it can't be made.
class ScratchFolder {
 public:
  ScratchFolder(const std::string& parent, const std::string& prefix);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Deletes the folders in `parent` named by ScratchFolder with `prefix` whose
// process no longer runs; returns how many.
int RemoveStaleScratchFolders(const std::string& parent, const std::string& prefix);

}  // namespace quilt::tool
