/*
 * Keeps a table from hash to the places and lengths stored under it, which Add fills and Find
 * searches, leaving the final comparison to the caller.
 */
#include "core/repeat_finder.h"

#include <string_view>

namespace quilt::core {

// std::hash promises equal results only within one run of a program, so these values must not be
// written to a file.
std::size_t RepeatFinder::HashOfBytes(std::span<const std::byte> bytes) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::uint64_t> RepeatFinder::Find(std::span<const std::byte> bytes,
                                                const SameAt& same) const {
  const auto candidates = by_hash_.find(hash_(bytes));
  if (candidates == by_hash_.end()) return std::nullopt;
  // The cheap length test comes first, so `same` runs only for likely matches.
  for (const Stored& stored : candidates->second) {
    if (stored.length == bytes.size() && same(stored.place)) return stored.place;
  }
  return std::nullopt;
}

void RepeatFinder::Add(std::span<const std::byte> bytes, std::uint64_t place) {
  by_hash_[hash_(bytes)].push_back(Stored{place, bytes.size()});
}

}  // namespace quilt::core
