// The tiles of a store kept open between requests, so a hot tile costs one
// status call instead of an open, a status, a read and a close. An entry is
// used only while the tile's name still names the very file it holds (same
// device, inode, size, modification and change times): a file replaced,
// removed, rewritten or turned into a link is opened afresh.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/file.h"
#include "platform/file_view.h"
#include "platform/served_file.h"

namespace quilt::serve {

// One open tile: its descriptor, its status when opened, its content type,
// and, for a small file, its bytes mapped for sending in place.
struct OpenTile {
  platform::File file;
  platform::FileStatus status;
  const char* content_type = "application/octet-stream";
  platform::FileView view;  // mapped only when the file is small (kMappedTileBytes)
  mutable std::atomic<bool> used{true};
};

// Files up to this size are mapped when kept: the server sends them with
// their head in one call.
constexpr size_t kMappedTileBytes = 64 * 1024;

bool SameFile(const platform::FileStatus& a, const platform::FileStatus& b);

// A bounded set of open tiles by relative path, shared by the server's
// threads; once full, a kept tile not used since the last pass makes room.
class OpenTiles {
 public:
  // At most `capacity` files kept open; 0 keeps none.
  explicit OpenTiles(size_t capacity);

  // The tile kept for `path` when `now`, the status of the file the path
  // names, is that of the file kept; else nothing.
  std::shared_ptr<const OpenTile> Find(const std::string& path,
                                       const platform::FileStatus& now) const;
  // Keeps `tile` for `path`, in place of what was kept for it.
  void Keep(const std::string& path, std::shared_ptr<const OpenTile> tile);
  // Lets go of what is kept for `path`.
  void Forget(const std::string& path);
  size_t Size() const;

 private:
  struct Slot {
    std::shared_ptr<const OpenTile> tile;
    size_t ring = 0;  // its place in the shard's ring
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Slot> tiles;
    std::vector<std::string> ring;  // the paths kept, in the order the hand visits them
    std::vector<size_t> free;       // places of the ring that hold no path
    size_t hand = 0;
  };
  Shard& ShardOf(const std::string& path) const;

  size_t per_shard_;
  std::unique_ptr<Shard[]> shards_;
};

// How many tiles a server keeps open: a quarter of the descriptors the
// process may open (connections take half), and no more than 8192.
size_t OpenTileBudget();

}  // namespace quilt::serve
