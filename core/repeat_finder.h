// Finds a content stored before: candidates by a hash of the bytes and their
// length, each confirmed by the caller comparing the bytes themselves, so
// two contents that only share a hash are never taken for one. The writers
// of deduplicated archives (PMTiles, compact caches, MBTiles) share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace quilt::core {

class RepeatFinder {
 public:
  // Whether the content stored at `place` is the bytes asked about.
  using SameAt = std::function<bool(std::uint64_t place)>;
  using Hash = std::size_t (*)(std::span<const std::byte> bytes);

  // The hash only picks candidates; a test gives one that makes every
  // content collide.
  explicit RepeatFinder(Hash hash = &HashOfBytes) : hash_(hash) {}
  static std::size_t HashOfBytes(std::span<const std::byte> bytes);

  // The place of an earlier content equal to `bytes`, or nothing; `same` is
  // asked only about contents of the same hash and length.
  std::optional<std::uint64_t> Find(std::span<const std::byte> bytes, const SameAt& same) const;
  // Records that `bytes` are stored at `place` (after Find found none).
  void Add(std::span<const std::byte> bytes, std::uint64_t place);

 private:
  struct Stored {
    std::uint64_t place;
    std::size_t length;
  };
  Hash hash_;
  std::unordered_map<std::size_t, std::vector<Stored>> by_hash_;
};

}  // namespace quilt::core
