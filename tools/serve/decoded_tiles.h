// Decoded tiles kept between compositions, so that a map drawn over tiles
// an earlier map drew decodes none of them again. Bounded by the bytes of
// the pictures it holds; the least recently used go first.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/jpeg.h"

namespace quilt::serve {

class DecodedTiles {
 public:
  using Picture = std::shared_ptr<const platform::DecodedPicture>;

  explicit DecodedTiles(std::size_t capacity_bytes);
  DecodedTiles(const DecodedTiles&) = delete;
  DecodedTiles& operator=(const DecodedTiles&) = delete;

  // The picture kept under `key`, or null. Called from several threads at once.
  Picture Find(const std::string& key);
  // Keeps `picture` under `key`, dropping the least recently used pictures
  // while the whole is over capacity; one larger than a shard's share is not kept.
  void Keep(const std::string& key, Picture picture);
  // The bytes of the pictures held.
  std::size_t Bytes() const;

 private:
  // The keys are spread over shards, each under its own lock, so that the
  // server's threads seldom wait on one another.
  struct Shard {
    mutable std::mutex mutex;
    std::list<std::pair<std::string, Picture>> order;  // most recently used first
    std::unordered_map<std::string, std::list<std::pair<std::string, Picture>>::iterator> index;
    std::size_t bytes = 0;
  };
  static constexpr std::size_t kShards = 16;
  Shard& ShardOf(const std::string& key);

  const std::size_t shard_capacity_;
  Shard shards_[kShards];
};

// The bytes the process's DecodedTiles holds at most: 128 MiB, some 500
// tiles of 256 x 256 pixels, the tiles of a few dozen full-screen maps.
inline constexpr std::size_t kDecodedTilesBytes = std::size_t{128} << 20;

// The process's DecodedTiles, shared by every composition that doesn't bring its own.
DecodedTiles& SharedDecodedTiles();

}  // namespace quilt::serve
