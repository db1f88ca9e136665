// Names of the temporary files an atomic replacement writes beside its
// target: ".quilt-PID-N", hidden, short (so a long target name can't push it
// past the system's name length limit) and never a tile name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quilt::core {

inline constexpr std::string_view kTemporaryPrefix = ".quilt-";

// ".quilt-" + the process id + "-" + a number unique within the process.
std::string TemporaryFileName(std::uint32_t process, std::uint32_t serial);

// The process id in a name TemporaryFileName made, or 0 for any other name.
std::uint32_t TemporaryFileOwner(std::string_view name);

// Scratch folders are named `prefix` + the process id + "-" + a unique
// part, so that a later run can tell those of a process that died.
std::string ScratchFolderName(std::string_view prefix, std::uint32_t process,
                              std::string_view unique);
// The process id in a name ScratchFolderName made with `prefix`, or 0.
std::uint32_t ScratchFolderOwner(std::string_view name, std::string_view prefix);

}  // namespace quilt::core
