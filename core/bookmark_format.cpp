/*
 * Converts the bookmark file's header and records between memory and bytes. Numbers are stored
 * byte by byte, so the file is little-endian on every host; names are copied whole.
 */
#include "core/bookmark_format.h"

#include <algorithm>
#include <cstring>

#include "core/little_endian.h"

namespace quilt::core {

void EncodeBookmarkHeader(std::byte* out, std::int32_t count) {
  StoreLittleEndian(out, kBookmarkMagic, 4);
  StoreLittleEndian(out + 4, static_cast<std::uint32_t>(count), 4);
}

bool IsBookmarkMagic(const std::byte* in) { return LoadLittleEndian(in, 4) == kBookmarkMagic; }

std::int32_t DecodeBookmarkCount(const std::byte* header) { return LoadInt32(header + 4); }

void EncodeRecord(const BookmarkRecord& record, std::byte* out) {
  StoreLittleEndian(out, static_cast<std::uint32_t>(record.First), 4);
  StoreLittleEndian(out + 4, static_cast<std::uint32_t>(record.Second), 4);
  std::memcpy(out + 8, record.Name, kNameFieldSize);
}

void DecodeRecord(const std::byte* in, std::size_t size, BookmarkRecord& record) {
  std::byte bytes[kRecordSize] = {};
  // A record cut off after 100 bytes keeps both numbers and 92 bytes of its name.
  std::memcpy(bytes, in, std::min(size, kRecordSize));
  record.First = LoadInt32(bytes);
  record.Second = LoadInt32(bytes + 4);
  std::memcpy(record.Name, bytes + 8, kNameFieldSize);
  // With no NUL in all 256 bytes, the one at index 255 is given up to end the string.
  if (std::memchr(record.Name, '\0', kNameFieldSize) == nullptr) record.Name[kMaxNameLength] = '\0';
}

}  // namespace quilt::core
