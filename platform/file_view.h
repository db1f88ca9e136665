// A read-only view of part of an open file, mapped from the system's file
// cache, so that the bytes can be read in place without copying them into
// memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/file.h"

namespace quilt::platform {

class FileView {
 public:
  FileView() = default;
  ~FileView();
  FileView(FileView&& other) noexcept { *this = std::move(other); }
  FileView& operator=(FileView&& other) noexcept {
    if (this != &other) {
      Unmap();
      std::swap(base_, other.base_);
      std::swap(length_, other.length_);
      std::swap(data_, other.data_);
      std::swap(size_, other.size_);
    }
    return *this;
  }
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  // Maps `size` bytes of `file` from `offset` on, replacing any earlier view.
  // False, with no view, when the range is empty or can't be mapped. The
  // bytes follow the file; the caller keeps it from shrinking under the view.
  bool Map(const File& file, std::int64_t offset, std::size_t size);
  void Unmap();

  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool IsMapped() const { return data_ != nullptr; }

 private:
  void* base_ = nullptr;  // the mapping, from the page boundary below offset
  std::size_t length_ = 0;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quilt::platform
