/*
 * Keeps an ordered list of bookmarks in memory and moves it to and from a file made of a header
 * and fixed-size records. A bookmark is known only by its zero-based position, so inserting or
 * deleting shifts those behind it. Loading and saving both remember the path. A load that cannot
 * open an existing file also marks its path in Unread, and saves to that path are refused while
 * the mark stands. Edits reach the disk only through SaveToFile.
 */
#include "bookmarks/navigate_list.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/file.h"

namespace quilt::bookmarks {
namespace {

using core::kBookmarkHeaderSize;
using core::kRecordSize;

}  // namespace

bool TNavigateList::Insert(std::int32_t position, std::string_view name, std::int32_t first,
                           std::int32_t second) {
  // Position Count() is allowed and appends. The upper limit keeps Count() within the 32-bit range
  // that positions use.
  if (position < 0 || position > Count() || Count() == std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  auto record = std::make_unique<TNavigateBookmark>();
  record->First = first;
  record->Second = second;
  // Longer names are cut to kMaxNameLength, counted in bytes.
  const std::size_t length = std::min(name.size(), kMaxNameLength);
  if (length > 0) std::memcpy(record->Name, name.data(), length);  // the NUL is already behind it
  Items.insert(Items.begin() + position, std::move(record));
  return true;
}

void TNavigateList::Delete(std::int32_t position) {
  if (InRange(position)) Items.erase(Items.begin() + position);
}

// Hands out a copy, which stays valid after the list changes.
std::optional<TNavigateBookmark> TNavigateList::Item(std::int32_t position) const {
  if (!InRange(position)) return std::nullopt;
  return *Items[static_cast<std::size_t>(position)];
}

// Record i starts at kBookmarkHeaderSize + i * kRecordSize, the same layout LoadFromFile walks.
std::vector<std::byte> EncodeBookmarkFile(const TNavigateList& list) {
  std::vector<std::byte> bytes(static_cast<std::size_t>(core::BookmarkFileSize(list.Count())));
  core::EncodeBookmarkHeader(bytes.data(), list.Count());
  for (std::int32_t i = 0; i < list.Count(); ++i) {
    core::EncodeRecord(*list.Item(i), bytes.data() + kBookmarkHeaderSize +
                                          kRecordSize * static_cast<std::size_t>(i));
  }
  return bytes;
}

bool TNavigateList::SaveToFile(const std::string& path) {
  FileName = path;
  // Replacing a file whose bookmarks were never read would lose them.
  if (path.empty() || path == Unread) return false;
  const std::vector<std::byte> bytes = EncodeBookmarkFile(*this);
  // A file that is read-only or held by another opener is left untouched,
  // and no other opener sees a half-written list.
  std::string target = path;
  // The file read through a symbolic link is the one replaced, not the link.
  if (platform::FileExists(path) && !platform::ResolveLink(path, target)) return false;
  return platform::ReplaceUnlessHeld(target, bytes, platform::Flush::kSynced);
}

// Loaded records take positions 0, 1, 2 and so on, ahead of anything already in the list.
bool TNavigateList::LoadFromFile(const std::string& path) {
  FileName = path;
  platform::File file = platform::OpenExclusive(path, platform::Access::kReadWrite);
  if (!file.IsOpen()) {
    // A missing file is not marked, so a later save may create it.
    if (platform::FileExists(path)) Unread = path;
    return false;
  }
  Unread.clear();
  std::byte header[kBookmarkHeaderSize];
  const std::optional<std::size_t> got = file.Read(header, kBookmarkHeaderSize);
  if (!got || *got < core::kBookmarkMagicSize || !core::IsBookmarkMagic(header)) return false;
  // A file that ends inside the count holds no bookmark.
  if (*got < kBookmarkHeaderSize) return true;
  const std::int32_t claimed = core::DecodeBookmarkCount(header);
  if (claimed <= 0) return true;

  const std::optional<std::int64_t> size = file.Size();
  if (!size) return false;
  const std::int64_t body =
      std::max<std::int64_t>(*size - static_cast<std::int64_t>(kBookmarkHeaderSize), 0);
  // Rounds up so that a partly written last record still counts: a body of two records and one
  // byte gives 3.
  const std::int64_t present = (body + kRecordSize - 1) / kRecordSize;
  // Limits how far the header's count is believed, and so the memory used. If it claims 1000000
  // but 2 records are present, count is at most 2 + kMaxMissingRecords.
  const std::int64_t count = std::min<std::int64_t>(claimed, present + kMaxMissingRecords);

  // Bytes behind the last counted record are not read: with 2 claimed and 5 present, only two
  // records' worth.
  const std::int64_t wanted =
      std::min<std::int64_t>(body, count * static_cast<std::int64_t>(kRecordSize));
  std::vector<std::byte> records(static_cast<std::size_t>(wanted));
  const std::optional<std::size_t> read = file.Read(records.data(), records.size());
  if (!read) return false;
  // After a short read, the size again tells which records have real bytes.
  records.resize(*read);
  file.Close();

  Items.reserve(Items.size() + static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const auto position = static_cast<std::int32_t>(i);
    // Each counted position first gets a blank bookmark, which stays blank if the file has no
    // bytes for it.
    Insert(position, {}, 0, 0);
    const std::size_t offset = static_cast<std::size_t>(i) * kRecordSize;
    if (offset < records.size()) {
      // The remaining length is passed along because the last record may be incomplete.
      core::DecodeRecord(records.data() + offset, records.size() - offset,
                         *Items[static_cast<std::size_t>(i)]);
    }
  }
  return true;
}

}  // namespace quilt::bookmarks
