// The fetch time and validators a tile store keeps of each tile file
// (core/tile_freshness.h has the record and why it lives where it does):
// the file's modification time, and one extended attribute.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/tile_freshness.h"

namespace quilt::platform {

// A file's modification time in seconds since 1970; nothing when it can't
// be read.
std::optional<std::int64_t> ModifiedSeconds(const std::string& path);
// Sets it (the access time too); false when it can't.
bool SetModifiedSeconds(const std::string& path, std::int64_t seconds);

// The validators kept on a file; nothing when it keeps none, or a record
// that is none.
std::optional<core::TileValidators> ReadValidators(const std::string& path);

enum class Kept {
  kKept,
  kUnsupported,  // the file system keeps no extended attributes
  kFailed,
};
// Keeps the validators on the file, replacing any it kept; empty ones
// remove the record.
Kept WriteValidators(const std::string& path, const core::TileValidators& validators);

}  // namespace quilt::platform
