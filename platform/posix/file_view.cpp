/*
 * Maps a byte range of an open file read-only; Map drops the earlier mapping first, so a failed
 * call leaves the view empty.
 */
#include "platform/file_view.h"

#include <sys/mman.h>
#include <unistd.h>

namespace quilt::platform {

FileView::~FileView() { Unmap(); }

bool FileView::Map(const File& file, std::int64_t offset, std::size_t size) {
  Unmap();
  if (!file.IsOpen() || offset < 0 || size == 0) return false;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return false;
  // mmap needs a page-aligned offset: with 4096-byte pages, offset 5000 maps from 4096 and lead is
  // 904, which data_ skips.
  const std::int64_t start = offset - offset % page;
  const auto lead = static_cast<std::size_t>(offset - start);
  if (size > SIZE_MAX - lead) return false;
  void* base =
      ::mmap(nullptr, lead + size, PROT_READ, MAP_SHARED, file.fd(), static_cast<off_t>(start));
  if (base == MAP_FAILED) return false;
  base_ = base;
  length_ = lead + size;
  data_ = static_cast<const std::byte*>(base) + lead;
  size_ = size;
  return true;
}

void FileView::Unmap() {
  if (base_ != nullptr) ::munmap(base_, length_);
  base_ = nullptr;
  length_ = 0;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace quilt::platform
