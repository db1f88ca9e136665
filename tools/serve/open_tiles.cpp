/*
 * Keeps open tiles in shards, each with its own lock, map and ring of paths. Keep fills a freed
 * place, then a new one, and then evicts by the clock's hand; Find marks a tile as used, which
 * spares it on the hand's next visit. Tiles are shared pointers, so one evicted or forgotten stays
 * open until its last reader is done.
 */
#include "serve/open_tiles.h"

#include <sys/resource.h>

#include <algorithm>
#include <functional>

namespace quilt::serve {
namespace {

// Shards let the threads look up tiles without waiting on one lock.
constexpr size_t kShards = 16;
constexpr size_t kMaxOpenTiles = 8192;

}  // namespace

bool SameFile(const platform::FileStatus& a, const platform::FileStatus& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

// Rounded up, so a small capacity still gives every shard a place: 100 gives 7 each. Zero stays
// zero, which Keep takes as keeping nothing.
OpenTiles::OpenTiles(size_t capacity)
    : per_shard_((capacity + kShards - 1) / kShards), shards_(new Shard[kShards]) {}

OpenTiles::Shard& OpenTiles::ShardOf(const std::string& path) const {
  return shards_[std::hash<std::string>()(path) % kShards];
}

std::shared_ptr<const OpenTile> OpenTiles::Find(const std::string& path,
                                                const platform::FileStatus& now) const {
  Shard& shard = ShardOf(path);
  std::shared_ptr<const OpenTile> tile;
  {
    std::lock_guard lock(shard.mutex);
    const auto it = shard.tiles.find(path);
    if (it == shard.tiles.end()) return nullptr;
    // The copy holds the tile open after the unlock, even if another thread evicts it.
    tile = it->second.tile;
  }
  if (!SameFile(tile->status, now)) return nullptr;
  // Relaxed is enough: the mark only guides eviction and guards no other data.
  tile->used.store(true, std::memory_order_relaxed);
  return tile;
}

void OpenTiles::Keep(const std::string& path, std::shared_ptr<const OpenTile> tile) {
  if (per_shard_ == 0) return;
  Shard& shard = ShardOf(path);
  std::shared_ptr<const OpenTile> evicted;  // closed outside the lock
  std::lock_guard lock(shard.mutex);
  const auto it = shard.tiles.find(path);
  if (it != shard.tiles.end()) {
    // The slot keeps its place, so the ring needs no change.
    evicted = std::exchange(it->second.tile, std::move(tile));
    return;
  }
  size_t place;
  if (!shard.free.empty()) {
    place = shard.free.back();
    shard.free.pop_back();
  } else if (shard.ring.size() < per_shard_) {
    place = shard.ring.size();
    shard.ring.emplace_back();
  } else {
    // The clock's hand passes over the tiles used since its last visit,
    // clearing their mark, and takes the first that was not.
    for (;;) {
      shard.hand = (shard.hand + 1) % shard.ring.size();
      // With no free places every ring entry names a kept tile, so the lookup finds one.
      const auto victim = shard.tiles.find(shard.ring[shard.hand]);
      if (victim->second.tile->used.exchange(false, std::memory_order_relaxed)) continue;
      evicted = std::move(victim->second.tile);
      shard.tiles.erase(victim);
      break;
    }
    place = shard.hand;
  }
  shard.ring[place] = path;
  shard.tiles.emplace(path, Slot{std::move(tile), place});
}

void OpenTiles::Forget(const std::string& path) {
  Shard& shard = ShardOf(path);
  // Declared before the lock, so it is destroyed after the unlock.
  std::shared_ptr<const OpenTile> evicted;
  std::lock_guard lock(shard.mutex);
  const auto it = shard.tiles.find(path);
  if (it == shard.tiles.end()) return;
  evicted = std::move(it->second.tile);
  shard.ring[it->second.ring].clear();
  shard.free.push_back(it->second.ring);
  shard.tiles.erase(it);
}

size_t OpenTiles::Size() const {
  size_t total = 0;
  for (size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mutex);
    total += shards_[i].tiles.size();
  }
  return total;
}

size_t OpenTileBudget() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return kMaxOpenTiles;
  // A limit of 1024 gives (1024 - 64) / 4 = 240; 64 or less gives none.
  const rlim_t room = limit.rlim_cur > 64 ? (limit.rlim_cur - 64) / 4 : 0;
  return static_cast<size_t>(std::min<rlim_t>(room, kMaxOpenTiles));
}

}  // namespace quilt::serve
