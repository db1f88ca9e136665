// Test helpers: a scratch directory, whole-file reads and writes, and a
// writer and parser of cache files that know the byte layout on their own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace cache_test {

using Bytes = std::string;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quilt-cache-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void PutLittleEndian(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline std::uint64_t GetLittleEndian(const Bytes& in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(in.at(at + static_cast<std::size_t>(i)))}
             << (8 * i);
  }
  return value;
}

inline Bytes WithByte(Bytes bytes, std::size_t at, char value) {
  bytes.at(at) = value;
  return bytes;
}

inline Bytes WithField(Bytes bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes.at(at + static_cast<std::size_t>(i)) = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return bytes;
}

struct RawEntry {
  std::int64_t key;
  std::int64_t offset;
  std::int32_t size;
  bool operator==(const RawEntry&) const = default;
};

inline const Bytes kMagic("\x20\x71\x63\x66\0\0\0\0", 8);

// header, `data`, then the index at 16 + data size (count = entries.size()).
inline Bytes CacheBytes(const Bytes& data, const std::vector<RawEntry>& entries) {
  Bytes out = kMagic;
  PutLittleEndian(out, 16 + data.size(), 8);
  out += data;
  PutLittleEndian(out, entries.size(), 4);
  for (const RawEntry& e : entries) {
    PutLittleEndian(out, static_cast<std::uint64_t>(e.key), 8);
    PutLittleEndian(out, static_cast<std::uint64_t>(e.offset), 8);
    PutLittleEndian(out, static_cast<std::uint32_t>(e.size), 4);
  }
  return out;
}

struct ParsedCache {
  std::uint64_t index_offset = 0;
  std::vector<RawEntry> entries;
  std::size_t index_end = 0;
};

// Parses a cache file byte by byte; fails the test when it is malformed.
inline ParsedCache Parse(const Bytes& file) {
  ParsedCache parsed;
  EXPECT_GE(file.size(), 20u);
  if (file.size() < 20) return parsed;
  EXPECT_EQ(file.substr(0, 8), kMagic);
  parsed.index_offset = GetLittleEndian(file, 8, 8);
  const auto count = static_cast<std::int32_t>(GetLittleEndian(file, parsed.index_offset, 4));
  std::size_t at = parsed.index_offset + 4;
  for (std::int32_t i = 0; i < count; ++i, at += 20) {
    parsed.entries.push_back(
        RawEntry{static_cast<std::int64_t>(GetLittleEndian(file, at, 8)),
                 static_cast<std::int64_t>(GetLittleEndian(file, at + 8, 8)),
                 static_cast<std::int32_t>(GetLittleEndian(file, at + 16, 4))});
  }
  parsed.index_end = at;
  return parsed;
}

}  // namespace cache_test
