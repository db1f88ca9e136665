// Folders and tile files the commands write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace quilt::tool {

// Makes a directory and its missing parents; throws Failure naming it.
void MakeDirectories(const std::string& path);

// Throws Failure naming an output file's path when a folder is there.
void RefuseFolder(const std::string& path);

// Tile files written into a folder tree (a tile store, an XYZ tree): each
// folder made once, a file already there kept unless forced, and each file
// written whole, unflushed like a fetched tile, so that other processes see
// the old tile or the new one, never a part: a new one linked straight to
// its name, a forced one renamed over the old. A folder's stale temporary
// files (of a killed run) are removed when it is first written to.
class TileFiles {
 public:
  explicit TileFiles(bool force) : force_(force) {}
  // Makes `folder` ready for tiles (once); true when this run made it, so
  // that nothing in it predates the run.
  bool Prepare(const std::string& folder);
  // Writes `bytes` to `path` in `folder`; false when the file was there and
  // is kept. Throws Failure naming the file when it can't be written, or
  // when a symbolic link or anything but a plain file stands at `path`.
  bool Write(const std::string& folder, const std::string& path, std::span<const std::byte> bytes);
  // Prints the line of a store: tiles written, kept and left out. The exit
  // code: 1 when some were left out.
  int Report(const std::string& store, int64_t left_out) const;
  int64_t kept() const { return kept_; }

 private:
  bool force_;
  std::map<std::string, bool> made_;  // each folder prepared, and whether this run made it
  int64_t written_ = 0;
  int64_t kept_ = 0;
};

}  // namespace quilt::tool
