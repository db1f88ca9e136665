/*
 * Makes a uniquely named folder for one test, gives paths inside it and removes the tree in the
 * destructor, with helpers that read, write and list files by path. Failing reads and writes come
 * back as false or as empty bytes, whereas a folder that can't be made throws.
 */
#include "support/scratch.h"

#include <stdlib.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace quilt::testing {

namespace fs = std::filesystem;

namespace {

// Makes a new folder named by `pattern` with its trailing XXXXXX replaced.
bool MakeUniqueFolder(std::string& pattern) {
#if defined(_WIN32)
  // No mkdtemp: random names until one is new.
  static std::mt19937 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = pattern;
    for (std::size_t i = name.size() - 6; i < name.size(); ++i) {
      name[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[random() % 36];
    }
    std::error_code error;
    // create_directory returns false for a folder that already exists, so a name that is taken
    // costs one attempt and the loop draws another.
    if (fs::create_directory(name, error)) {
      pattern = name;
      return true;
    }
  }
  return false;
#else
  return ::mkdtemp(pattern.data()) != nullptr;
#endif
}

}  // namespace

ScratchDir::ScratchDir(std::string_view prefix, Where where) {
  std::error_code error;
  std::vector<fs::path> bases;
  if (where == Where::kMemory && fs::is_directory("/dev/shm", error))
    bases.emplace_back("/dev/shm");
  bases.push_back(fs::temp_directory_path(error));
  // The bases are tried in order, so a /dev/shm that exists but can't be written falls back to the
  // temporary folder.
  for (const fs::path& base : bases) {
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (MakeUniqueFolder(pattern)) {
      path_ = pattern;
      return;
    }
  }
  throw std::runtime_error("no scratch folder could be made");
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Writable again first: Windows deletes no read-only file.
  for (fs::recursive_directory_iterator it(path_, ignored), end; !ignored && it != end;
       it.increment(ignored)) {
    fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

std::string ScratchDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

bool MakeFifo(const std::string& path) {
#if defined(_WIN32)
  (void)path;
  return false;
#else
  return ::mkfifo(path.c_str(), 0600) == 0;
#endif
}

bool ReadFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string ReadFile(const std::string& path) {
  std::string bytes;
  // The result is dropped, so a missing file and an empty one look alike here; use the other
  // overload to tell them apart.
  ReadFile(path, bytes);
  return bytes;
}

bool WriteFile(const std::string& path, std::string_view bytes) {
  std::error_code error;
  const fs::path parent = fs::path(path).parent_path();
  // A bare file name has no parent to make. The error isn't checked here because a missing folder
  // makes the open below fail, which the final check reports.
  if (!parent.empty()) fs::create_directories(parent, error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write that fails only then still shows in fail().
  out.close();
  return !out.fail();
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  // Only direct entries are listed, and the iterator throws when the folder can't be opened.
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace quilt::testing
