// The bookmark list behind a bookmark handle, and its file.
//
// A bookmark file is the magic "qbk ", a signed 32-bit little-endian count,
// then that many 264-byte records (docs/bookmarks.md has the byte map).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quilt::bookmarks {

inline constexpr std::size_t kNameFieldSize = 256;
// A stored name holds at most this many characters; longer ones are cut.
inline constexpr std::size_t kMaxNameLength = kNameFieldSize - 1;
inline constexpr std::size_t kRecordSize = 264;
inline constexpr std::size_t kHeaderSize = 8;
// "qbk " read as a little-endian 32-bit value.
inline constexpr std::uint32_t kBookmarkMagic = 0x206B6271;
// A count read from a file may claim at most this many records beyond those
// the file holds (whole or in part); the claimed ones that are missing load
// as empty bookmarks. A damaged count therefore costs at most this many
// extra records of memory.
inline constexpr std::int64_t kMaxMissingRecords = 256;

// One bookmark, 264 bytes, laid out in memory as in the file.
struct TNavigateBookmark {
  std::int32_t First = 0;
  std::int32_t Second = 0;
  // NUL-terminated; the bytes after the NUL carry no meaning but are kept.
  char Name[kNameFieldSize] = {};
};
static_assert(sizeof(TNavigateBookmark) == kRecordSize);

class TNavigateList {
 public:
  TNavigateList() = default;
  TNavigateList(const TNavigateList&) = delete;
  TNavigateList& operator=(const TNavigateList&) = delete;

  // Makes a record (zero-filled, the name cut to 255 characters) and inserts
  // it at position, moving the records from there on one place back.
  // Returns position, or -1 with nothing inserted when position is not in
  // 0..Count().
  std::int32_t Insert(std::int32_t position, std::string_view name, std::int32_t first,
                      std::int32_t second);
  // Frees and removes the record at position; nothing when out of range.
  void Delete(std::int32_t position);
  std::int32_t Count() const { return static_cast<std::int32_t>(Items.size()); }
  // The record at position, or null when out of range.
  const TNavigateBookmark* Item(std::int32_t position) const;

  // Remembers path and writes the whole list there: 0, or -1 when the file
  // can't be written. An existing file is replaced only when it can be
  // opened for writing without sharing, and only once the new contents are
  // complete on disk beside it; otherwise it stays as it was.
  std::int32_t SaveToFile(const std::string& path);
  // Remembers path and reads the list from the file there (meant for an
  // empty list): 0, or -1 when the file can't be opened for reading and
  // writing without sharing or doesn't start with the magic.
  std::int32_t LoadFromFile(const std::string& path);

  const std::string& GetFileName() const { return FileName; }

 private:
  bool InRange(std::int32_t position) const { return position >= 0 && position < Count(); }

  std::vector<std::unique_ptr<TNavigateBookmark>> Items;
  std::string FileName;
};

// The bytes of the bookmark file of `list`.
std::vector<std::byte> EncodeBookmarkFile(const TNavigateList& list);

}  // namespace quilt::bookmarks
