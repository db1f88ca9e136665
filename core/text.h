// Path joining and decimal formatting shared by every part.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace quilt::core {

// The system's path separator.
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Joins a root and a name with one separator; the root is used exactly as given.
inline std::string JoinPath(std::string_view root, std::string_view name) {
  std::string path;
  path.reserve(root.size() + 1 + name.size());
  path.append(root);
  path.push_back(kPathSeparator);
  path.append(name);
  return path;
}

// Decimal text without leading zeros, with a leading "-" when negative.
inline void AppendDecimal(std::string& out, std::int64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

inline std::string Decimal(std::int64_t value) {
  std::string text;
  AppendDecimal(text, value);
  return text;
}

}  // namespace quilt::core
