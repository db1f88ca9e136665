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

// The text without the spaces, tabs and line ends around it, as an HTTP
// field's value is read.
inline std::string_view TrimSpace(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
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
