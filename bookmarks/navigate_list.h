// The bookmark list behind a bookmark handle, and its file (its bytes are
// in core/bookmark_format.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bookmark_format.h"

namespace quilt::bookmarks {

using core::kMaxNameLength;
using TNavigateBookmark = core::BookmarkRecord;

// A count read from a file may claim at most this many records beyond those
// the file holds (whole or in part); the claimed ones that are missing load
// as empty bookmarks. A damaged count therefore costs at most this many
// extra records of memory.
inline constexpr std::int64_t kMaxMissingRecords = 256;

class TNavigateList {
 public:
  TNavigateList() = default;
  TNavigateList(const TNavigateList&) = delete;
  TNavigateList& operator=(const TNavigateList&) = delete;

  // Makes a record (zero-filled, the name cut to 255 characters) and inserts
  // it at position, moving the records from there on one place back.
  // False, with nothing inserted, when position is not in 0..Count().
  bool Insert(std::int32_t position, std::string_view name, std::int32_t first,
              std::int32_t second);
  // Frees and removes the record at position; nothing when out of range.
  void Delete(std::int32_t position);
  std::int32_t Count() const { return static_cast<std::int32_t>(Items.size()); }
  // A copy of the record at position; nothing when out of range.
  std::optional<TNavigateBookmark> Item(std::int32_t position) const;

  // Remembers path and writes the whole list there: false when the file
  // can't be written, or when it is the file that LoadFromFile could not
  // open (another opener held it): a list that was never read must not
  // replace the bookmarks in it. An existing file is replaced only when it can be
  // opened for writing without sharing, and only once the new contents are
  // complete on disk beside it; otherwise it stays as it was.
  bool SaveToFile(const std::string& path);
  // Remembers path and reads the list from the file there (meant for an
  // empty list): false when the file can't be opened for reading and
  // writing without sharing or doesn't start with the magic.
  bool LoadFromFile(const std::string& path);

  const std::string& GetFileName() const { return FileName; }

 private:
  bool InRange(std::int32_t position) const { return position >= 0 && position < Count(); }

  std::vector<std::unique_ptr<TNavigateBookmark>> Items;
  std::string FileName;
  // The path whose file LoadFromFile found but could not open; empty otherwise.
  std::string Unread;
};

// The bytes of the bookmark file of `list`.
std::vector<std::byte> EncodeBookmarkFile(const TNavigateList& list);

}  // namespace quilt::bookmarks
