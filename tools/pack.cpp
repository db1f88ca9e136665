// quilt pack: a tile store into a compact cache.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "core/limits.h"
#include "core/tile_store.h"
#include "platform/file.h"
#include "quilt/quilt.h"
#include "support.h"

namespace quilt::tool {
namespace {

struct StoreSize {
  int64_t files = 0;
  // Sum of the planned files' sizes, which serves as the length of the progress bar.
  int64_t bytes = 0;
};

StoreSize MeasureStore(const std::string& root) {
  StoreSize size;
  // The zoom folders the builder visits.
  for (int z = core::kMinZoom; z <= core::kMaxCacheZoom; ++z) {
    // A tile is packed once under its name without the extension, from the
    // first file of that name in the listing.
    std::set<std::string, std::less<>> names;
    for (const platform::DirectoryEntry& entry :
         platform::ListDirectory(core::ZoomFolder(root, z))) {
      if (entry.is_regular && names.emplace(core::TileNameOfFile(entry.name)).second) {
        ++size.files;
        size.bytes += entry.size;
      }
    }
  }
  return size;
}

// Gives -1 for a file that can't be examined, such as a cache not yet created; RunPack clamps that
// to zero where it measures growth.
int64_t FileSize(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

struct PackArgs {
  std::string store;
  std::string cache;
  bool quiet = false;
};

int RunPack(const PackArgs& a) {
  if (!IsDirectory(a.store)) throw Failure(a.store + ": no such tile store");
  if (IsDirectory(a.cache)) throw Failure(a.cache + ": is a directory");
  const StoreSize store = MeasureStore(a.store);
  const int64_t before = std::max<int64_t>(FileSize(a.cache), 0);
  const int64_t before_tiles = before > 0 ? std::max<int64_t>(CacheTileCount(a.cache), 0) : 0;

  // The build is one library call; the bar follows the cache file's growth
  // towards the size it has with every tile of the store in it.
  std::atomic<bool> finished{false};
  int32_t result = -1;
  int error = 0;  // errno is the builder thread's own
  std::thread builder([&] {
    errno = 0;
    result = _CreateCompactCashe(a.store.c_str(), a.cache.c_str());
    error = errno;
    finished = true;
  });
  {
    Progress progress("pack", std::max<int64_t>(store.bytes / 1024, 1), "KiB");
    while (!finished) {
      if (!a.quiet)
        progress.Update(std::clamp<int64_t>((FileSize(a.cache) - before) / 1024, 0,
                                            std::max<int64_t>(store.bytes / 1024, 1) - 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    builder.join();
    if (!a.quiet && result == 0) progress.Update(std::max<int64_t>(store.bytes / 1024, 1));
  }
  if (result != 0)
    throw Failure(a.cache + ": " +
                  CacheFailure(a.cache, error, "cannot create or extend the compact cache"));
  const int64_t tiles = CacheTileCount(a.cache);
  std::printf("%s: %lld tiles (%lld added), %lld bytes\n", a.cache.c_str(),
              static_cast<long long>(tiles), static_cast<long long>(tiles - before_tiles),
              static_cast<long long>(FileSize(a.cache)));
  return 0;
}

}  // namespace

void AddPack(CLI::App& app, Action& action) {
  CLI::App* sub = app.add_subcommand(
      "pack", "Pack a tile store into a compact cache, or add the tiles it lacks");
  auto args = std::make_shared<PackArgs>();
  sub->add_option("store", args->store, "Tile store root")->required();
  sub->add_option("cache", args->cache, "Compact cache file")->required();
  sub->add_flag("-q,--quiet", args->quiet, "No progress display");
  sub->callback([&action, args] { action = [args] { return RunPack(*args); }; });
}

}  // namespace quilt::tool
