#include "bookmarks/navigate_list.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "platform/file.h"

namespace quilt::bookmarks {
namespace {

void PutUint32(std::byte* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFFu);
}

std::uint32_t GetUint32(const std::byte* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::to_integer<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

void EncodeRecord(const TNavigateBookmark& record, std::byte* out) {
  PutUint32(out, static_cast<std::uint32_t>(record.First));
  PutUint32(out + 4, static_cast<std::uint32_t>(record.Second));
  std::memcpy(out + 8, record.Name, kNameFieldSize);
}

// Decodes the first `size` bytes of a record (all 264 or fewer, when the file
// ends inside it) over a zero-filled record.
void DecodeRecord(const std::byte* in, std::size_t size, TNavigateBookmark& record) {
  std::byte bytes[kRecordSize] = {};
  std::memcpy(bytes, in, std::min(size, kRecordSize));
  record.First = static_cast<std::int32_t>(GetUint32(bytes));
  record.Second = static_cast<std::int32_t>(GetUint32(bytes + 4));
  std::memcpy(record.Name, bytes + 8, kNameFieldSize);
  // A name field without a NUL ends at its last byte.
  if (std::memchr(record.Name, '\0', kNameFieldSize) == nullptr) {
    record.Name[kMaxNameLength] = '\0';
  }
}

}  // namespace

std::int32_t TNavigateList::Insert(std::int32_t position, std::string_view name, std::int32_t first,
                                   std::int32_t second) {
  if (position < 0 || position > Count() || Count() == std::numeric_limits<std::int32_t>::max()) {
    return -1;
  }
  auto record = std::make_unique<TNavigateBookmark>();
  record->First = first;
  record->Second = second;
  const std::size_t length = std::min(name.size(), kMaxNameLength);
  if (length > 0) std::memcpy(record->Name, name.data(), length);  // the NUL is already behind it
  Items.insert(Items.begin() + position, std::move(record));
  return position;
}

void TNavigateList::Delete(std::int32_t position) {
  if (InRange(position)) Items.erase(Items.begin() + position);
}

const TNavigateBookmark* TNavigateList::Item(std::int32_t position) const {
  return InRange(position) ? Items[static_cast<std::size_t>(position)].get() : nullptr;
}

std::vector<std::byte> EncodeBookmarkFile(const TNavigateList& list) {
  const auto count = static_cast<std::size_t>(list.Count());
  std::vector<std::byte> bytes(kHeaderSize + kRecordSize * count);
  PutUint32(bytes.data(), kBookmarkMagic);
  PutUint32(bytes.data() + 4, static_cast<std::uint32_t>(list.Count()));
  for (std::int32_t i = 0; i < list.Count(); ++i) {
    EncodeRecord(*list.Item(i),
                 bytes.data() + kHeaderSize + kRecordSize * static_cast<std::size_t>(i));
  }
  return bytes;
}

std::int32_t TNavigateList::SaveToFile(const std::string& path) {
  FileName = path;
  if (path.empty()) return -1;
  const std::vector<std::byte> bytes = EncodeBookmarkFile(*this);
  // The existing file's lock is held until the new file has been renamed
  // over it, so a file that is read-only or held by another opener is left
  // untouched, and no other opener sees a half-written list.
  platform::File existing;
  std::string target = path;
  if (platform::FileExists(path)) {
    existing = platform::OpenExclusive(path, platform::Access::kReadWrite);
    if (!existing.IsOpen()) return -1;
    // The file read through a symbolic link is the one replaced, not the link.
    std::error_code error;
    if (std::filesystem::is_symlink(path, error)) {
      target = std::filesystem::canonical(path, error).string();
      if (error) return -1;
    }
  }
  return platform::ReplaceFileAtomically(target, bytes) ? 0 : -1;
}

std::int32_t TNavigateList::LoadFromFile(const std::string& path) {
  FileName = path;
  platform::File file = platform::OpenExclusive(path, platform::Access::kReadWrite);
  if (!file.IsOpen()) return -1;
  std::byte header[kHeaderSize];
  const std::int64_t got = file.Read(header, kHeaderSize);
  if (got < 4 || GetUint32(header) != kBookmarkMagic) return -1;
  // A file that ends inside the count holds no bookmark.
  if (got < static_cast<std::int64_t>(kHeaderSize)) return 0;
  const auto claimed = static_cast<std::int32_t>(GetUint32(header + 4));
  if (claimed <= 0) return 0;

  const std::int64_t size = file.Size();
  if (size < 0) return -1;
  const std::int64_t body =
      std::max<std::int64_t>(size - static_cast<std::int64_t>(kHeaderSize), 0);
  const std::int64_t present = (body + kRecordSize - 1) / kRecordSize;
  const std::int64_t count = std::min<std::int64_t>(claimed, present + kMaxMissingRecords);

  const std::int64_t wanted =
      std::min<std::int64_t>(body, count * static_cast<std::int64_t>(kRecordSize));
  std::vector<std::byte> records(static_cast<std::size_t>(wanted));
  const std::int64_t read = file.Read(records.data(), records.size());
  if (read < 0) return -1;
  records.resize(static_cast<std::size_t>(read));
  file.Close();

  Items.reserve(Items.size() + static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const auto position = static_cast<std::int32_t>(i);
    Insert(position, {}, 0, 0);
    const std::size_t offset = static_cast<std::size_t>(i) * kRecordSize;
    if (offset < records.size()) {
      DecodeRecord(records.data() + offset, records.size() - offset,
                   *Items[static_cast<std::size_t>(i)]);
    }
  }
  return 0;
}

}  // namespace quilt::bookmarks
