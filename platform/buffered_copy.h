// CopyBytes through a user-space buffer, on File's own reads and writes:
// what each platform's CopyBytes does wherever the system can't move the
// bytes itself. The same arguments and results as CopyBytes.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace quilt::platform {

Copied CopyThroughBuffer(File& from, std::int64_t from_offset, File& to, std::int64_t n);

}  // namespace quilt::platform
