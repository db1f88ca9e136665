// How core reads a file without doing I/O itself: the caller hands it a
// positioned read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace quilt::core {

// Reads exactly `size` bytes at `offset` into `out`; false when they can't
// all be read (a short file counts as a failure).
using ReadAt = std::function<bool(void* out, std::size_t size, std::int64_t offset)>;

}  // namespace quilt::core
