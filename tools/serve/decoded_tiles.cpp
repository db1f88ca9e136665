/*
 * A least-recently-used store of decoded pictures, split into shards by the key's hash. In a
 * shard, the list orders the pictures by use, the index finds their nodes and the byte count
 * bounds them; all three change together under its mutex. Pictures leave as shared pointers, so an
 * evicted one lives on while a caller holds it.
 */
#include "serve/decoded_tiles.h"

#include <functional>

namespace quilt::serve {
namespace {

std::size_t BytesOf(const platform::DecodedPicture& picture) {
  return picture.pixels.size() * sizeof(picture.pixels[0]) + sizeof picture;
}

}  // namespace

DecodedTiles::DecodedTiles(std::size_t capacity_bytes)
    : shard_capacity_(capacity_bytes / kShards) {}

DecodedTiles::Shard& DecodedTiles::ShardOf(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

DecodedTiles::Picture DecodedTiles::Find(const std::string& key) {
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mutex);
  const auto it = shard.index.find(key);
  if (it == shard.index.end()) return nullptr;
  // Splicing relinks the node in place, so the iterator in the index stays valid.
  shard.order.splice(shard.order.begin(), shard.order, it->second);
  return it->second->second;
}

void DecodedTiles::Keep(const std::string& key, Picture picture) {
  if (!picture) return;
  const std::size_t size = BytesOf(*picture);
  // Checked before evicting, since an oversized picture would empty its shard in vain: 128 MiB
  // over 16 shards allows 8 MiB each.
  if (size > shard_capacity_) return;
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mutex);
  if (const auto it = shard.index.find(key); it != shard.index.end()) {
    shard.bytes -= BytesOf(*it->second->second);
    shard.order.erase(it->second);
    shard.index.erase(it);
  }
  while (!shard.order.empty() && shard.bytes + size > shard_capacity_) {
    shard.bytes -= BytesOf(*shard.order.back().second);
    // Erased before pop_back, which destroys the key read here.
    shard.index.erase(shard.order.back().first);
    shard.order.pop_back();
  }
  shard.order.emplace_front(key, std::move(picture));
  shard.index.emplace(key, shard.order.begin());
  shard.bytes += size;
}

std::size_t DecodedTiles::Bytes() const {
  std::size_t total = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    total += shard.bytes;
  }
  return total;
}

DecodedTiles& SharedDecodedTiles() {
  static DecodedTiles tiles(kDecodedTilesBytes);
  return tiles;
}

}  // namespace quilt::serve
