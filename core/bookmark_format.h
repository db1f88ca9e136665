// The bookmark file: the magic "qbk ", a signed 32-bit little-endian count,
// then that many 264-byte records (docs/bookmarks.md has the byte map).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quilt::core {

inline constexpr std::size_t kNameFieldSize = 256;
// A stored name holds at most this many characters; longer ones are cut.
inline constexpr std::size_t kMaxNameLength = kNameFieldSize - 1;
inline constexpr std::size_t kRecordSize = 264;
inline constexpr std::size_t kBookmarkHeaderSize = 8;
inline constexpr std::size_t kBookmarkMagicSize = 4;
// "qbk " read as a little-endian 32-bit value.
inline constexpr std::uint32_t kBookmarkMagic = 0x206B6271;

// One bookmark, 264 bytes, laid out in memory as in the file.
struct BookmarkRecord {
  std::int32_t First = 0;
  std::int32_t Second = 0;
  // NUL-terminated; the bytes after the NUL carry no meaning but are kept.
  char Name[kNameFieldSize] = {};
};
static_assert(sizeof(BookmarkRecord) == kRecordSize);

// The size of a file of `count` records.
inline constexpr std::int64_t BookmarkFileSize(std::int64_t count) {
  return static_cast<std::int64_t>(kBookmarkHeaderSize) +
         static_cast<std::int64_t>(kRecordSize) * count;
}

// The 8-byte header of a file of `count` records.
void EncodeBookmarkHeader(std::byte* out, std::int32_t count);
// Whether the first kBookmarkMagicSize bytes are the magic.
bool IsBookmarkMagic(const std::byte* in);
// The count behind the magic.
std::int32_t DecodeBookmarkCount(const std::byte* header);

void EncodeRecord(const BookmarkRecord& record, std::byte* out);
// Decodes the first `size` bytes of a record (all 264 or fewer, when the file
// ends inside it) over a zero-filled record. A name field without a NUL ends
// at its last byte.
void DecodeRecord(const std::byte* in, std::size_t size, BookmarkRecord& record);

}  // namespace quilt::core
