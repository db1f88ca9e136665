#include "core/temporary_name.h"

#include "core/text.h"

namespace quilt::core {

std::string TemporaryFileName(std::uint32_t process, std::uint32_t serial) {
  std::string name(kTemporaryPrefix);
  AppendDecimal(name, process);
  name.push_back('-');
  AppendDecimal(name, serial);
  return name;
}

namespace {

bool AllDigits(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The process id in `prefix` + digits + "-" + a non-empty rest, or 0; the
// rest must be digits too when `digits_after` says so.
std::uint32_t OwnerAfter(std::string_view name, std::string_view prefix, bool digits_after) {
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return 0;
  // Nine digits at most, so the id fits 32 bits.
  if (!AllDigits(name.substr(0, dash)) || dash > 9) return 0;
  if (digits_after && !AllDigits(name.substr(dash + 1))) return 0;
  std::uint32_t process = 0;
  for (const char c : name.substr(0, dash))
    process = process * 10 + static_cast<std::uint32_t>(c - '0');
  return process;
}

}  // namespace

std::uint32_t TemporaryFileOwner(std::string_view name) {
  return OwnerAfter(name, kTemporaryPrefix, true);
}

std::string ScratchFolderName(std::string_view prefix, std::uint32_t process,
                              std::string_view unique) {
  std::string name(prefix);
  AppendDecimal(name, process);
  name.push_back('-');
  name += unique;
  return name;
}

std::uint32_t ScratchFolderOwner(std::string_view name, std::string_view prefix) {
  return prefix.empty() ? 0 : OwnerAfter(name, prefix, false);
}

}  // namespace quilt::core
