// Windows: the view is a file mapping of the file's own handle.
#include "platform/file_view.h"

#include <io.h>
#include <windows.h>

#include <cstdint>

namespace quilt::platform {

FileView::~FileView() { Unmap(); }

bool FileView::Map(const File& file, std::int64_t offset, std::size_t size) {
  // The old view goes first, so a failure further down leaves the object empty.
  Unmap();
  if (!file.IsOpen() || offset < 0 || size == 0) return false;
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file.fd()));
  if (handle == INVALID_HANDLE_VALUE) return false;
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  const std::int64_t granularity = info.dwAllocationGranularity;
  // A view can start only at a multiple of the granularity, so the offset is rounded down: with
  // 65536, offset 70000 gives start 65536 and lead 4464.
  const std::int64_t start = offset - offset % granularity;
  const auto lead = static_cast<std::size_t>(offset - start);
  if (size > SIZE_MAX - lead) return false;
  // Zero sizes make the mapping as long as the file is now: an empty file fails here, a range past
  // the end in MapViewOfFile.
  const HANDLE mapping = ::CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return false;
  void* base = ::MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                               static_cast<DWORD>(start & 0xFFFFFFFF), lead + size);
  // The view keeps the mapping alive.
  ::CloseHandle(mapping);
  if (base == nullptr) return false;
  base_ = base;
  length_ = lead + size;
  data_ = static_cast<const std::byte*>(base) + lead;
  size_ = size;
  return true;
}

void FileView::Unmap() {
  // Unmapping needs the address MapViewOfFile returned; data_ may lie past it.
  if (base_ != nullptr) ::UnmapViewOfFile(base_);
  base_ = nullptr;
  length_ = 0;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace quilt::platform
