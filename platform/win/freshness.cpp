// The freshness record on Windows: the modification time only (the
// validators then fall back to the fetch time, as core/tile_freshness.h
// says).
#include "platform/freshness.h"

#include <chrono>
#include <filesystem>
#include <system_error>

namespace quilt::platform {

std::optional<std::int64_t> ModifiedSeconds(const std::string& path) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(path, error);
  if (error) return std::nullopt;
  const auto system = std::filesystem::file_time_type::clock::to_sys(time);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

bool SetModifiedSeconds(const std::string& path, std::int64_t seconds) {
  const std::chrono::system_clock::time_point system{std::chrono::seconds(seconds)};
  std::error_code error;
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::from_sys(system),
                                   error);
  return !error;
}

std::optional<core::TileValidators> ReadValidators(const std::string&) { return std::nullopt; }

Kept WriteValidators(const std::string&, const core::TileValidators&) { return Kept::kUnsupported; }

}  // namespace quilt::platform
