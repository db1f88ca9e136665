// Folders a command works in for the length of a run.
#pragma once

#include <string>

namespace quilt::tool {

// A folder of its own made for the run and deleted, with what it holds, when
// the object goes. `pattern` ends in "XXXXXX", which becomes a name no other
// run has. Throws Failure naming the folder when it can't be made.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string pattern);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quilt::tool
