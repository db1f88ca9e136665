/*
 * Builds temporary file names from a process id and a serial number, and recovers the id from such
 * a name.
 */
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

std::uint32_t TemporaryFileOwner(std::string_view name) {
  // For ".quilt-12-5" the prefix is dropped, the dash is found at index 2, and the result is 12.
  if (!name.starts_with(kTemporaryPrefix)) return 0;
  name.remove_prefix(kTemporaryPrefix.size());
  const auto dash = name.find('-');
  // Both numbers need a digit, and the digits test below would accept empty text, so ".quilt--5"
  // and ".quilt-12-" are turned away here.
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return 0;
  const auto digits = [](std::string_view text) {
    return text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Nine digits at most, so the id fits 32 bits.
  if (!digits(name.substr(0, dash)) || !digits(name.substr(dash + 1)) || dash > 9) return 0;
  std::uint32_t process = 0;
  for (const char c : name.substr(0, dash))
    process = process * 10 + static_cast<std::uint32_t>(c - '0');
  return process;
}

}  // namespace quilt::core
