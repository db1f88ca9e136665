// Scratch folders and whole-file reads and writes, for tests, benchmarks and
// fuzz targets alike (so nothing here reports through a test framework).
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilt::testing {

// A private folder, removed with everything in it when the object goes.
// kMemory makes it under /dev/shm when the system has one, so that a fuzz
// target's files cost little to flush. Throws std::runtime_error when no
// folder can be made.
class ScratchDir {
 public:
  enum class Where { kTemp, kMemory };
  explicit ScratchDir(std::string_view prefix = "quilt", Where where = Where::kTemp);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The path of `name` inside the folder (made or not).
  std::string operator/(std::string_view name) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The bytes of a file; false (with `bytes` empty) when it can't be read.
bool ReadFile(const std::string& path, std::string& bytes);
// The bytes of a file, empty when it can't be read.
std::string ReadFile(const std::string& path);

// chmod 0444: read-only for everyone (on Windows, the read-only attribute).
inline constexpr std::filesystem::perms kReadOnly = std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::group_read |
                                                    std::filesystem::perms::others_read;

// Makes a FIFO at `path`; false where the system has none (Windows), so a
// test leaves its FIFO case out there.
bool MakeFifo(const std::string& path);

// Writes `bytes` as the whole file, making missing parent folders; false on failure.
bool WriteFile(const std::string& path, std::string_view bytes);

// The bytes of `text` as the library's byte spans take them.
inline std::span<const std::byte> AsBytes(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

// The names of the entries of a folder, in no particular order.
std::vector<std::string> Entries(const std::string& folder);

}  // namespace quilt::testing
