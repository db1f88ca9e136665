// quilt pack: a tile store into a compact cache.
#include <sys/stat.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cachefile/cache_file.h"
#include "cachefile/cache_state.h"
#include "cachefile/cache_writer.h"
#include "cli/errors.h"
#include "cli/files.h"
#include "cli/progress.h"
#include "cli/scratch_folder.h"
#include "cli/store_layout.h"
#include "commands/commands.h"
#include "core/store_walk.h"
#include "core/text.h"
#include "core/tile_format.h"
#include "core/tile_name.h"
#include "core/tile_store.h"
#include "platform/file.h"
#include "quilt/quilt.h"

namespace quilt::tool {
namespace {

// What a pack will take from the store: the files the builder packs under
// their names' keys, and what it leaves out, with the reason.
struct PackPlan {
  struct Tile {
    int32_t zoom;
    std::string path;
    std::string link;  // its name in a store of links: tile name and the extension of its bytes
    int64_t key;
  };
  std::vector<Tile> tiles;
  std::vector<std::string> left_out;
  FilesMet met;
  int64_t bytes = 0;
  int64_t saved = 0;  // by entries sharing a copy, when written here
};

// The builder's walk (core/store_walk.h: zoom folders in turn, listing order,
// the first file of a key wins), so that the report names what it leaves
// out. A store of another layout, or a pack of one kind, goes through a
// store of links, whose names the plan gives by the tiles' bytes.
PackPlan PlanPack(const std::string& root, core::StoreLayout layout, const std::string& kind,
                  bool links) {
  PackPlan plan;
  // Each key's first tile, by its place in plan.tiles: no second copy of its path.
  std::unordered_map<int64_t, size_t> first_of_key;
  core::WalkStore(
      layout, root, StoreListing(false), core::kFirstPackedZoom, core::kLastPackedZoom,
      [&](const core::WalkedFile& file) {
        plan.met.Add(file);
        const core::StoreFileVerdict verdict = core::JudgePackedFile(file.verdict, file.size);
        if (verdict.fate == core::StoreFileFate::kFolder) return true;
        if (verdict.fate != core::StoreFileFate::kTile) {
          plan.left_out.push_back(file.path + ": " + core::LeftOutReason(verdict, file.size));
          return true;
        }
        std::string link;
        if (links) {
          const core::TileFormat format = FormatOfFile(file.path);
          if (format == core::TileFormat::kOther) {
            plan.left_out.push_back(file.path + ": neither JPEG, PNG nor WebP by its bytes");
            return true;
          }
          // WebP is of either kind; tiles of the other kind are no concern of this pack.
          const std::optional<core::TileKind> of = core::KindOfFormat(format);
          if (!kind.empty() && of &&
              *of != (kind == "satellite" ? core::TileKind::kSatellite : core::TileKind::kMap))
            return true;
          // The builder takes a .jpg name whatever its bytes, WebP's too.
          const core::TileIndex& t = verdict.tile;
          link = core::BlockName(t.column, t.row, t.zoom) +
                 std::string(core::ExtensionOfFormat(of ? format : core::TileFormat::kJpeg));
        }
        const auto [first, added] = first_of_key.emplace(verdict.key, plan.tiles.size());
        if (!added) {
          plan.left_out.push_back(file.path + ": same tile in both kinds; " +
                                  plan.tiles[first->second].path +
                                  " is packed (the first listed wins; --kind picks one)");
          return true;
        }
        plan.tiles.push_back(PackPlan::Tile{verdict.tile.zoom, file.path, link, verdict.key});
        plan.bytes += file.size;
        return true;
      });
  return plan;
}

constexpr const char* kPackScratchPrefix = ".quilt-pack-";

// Beside the cache, so that the links stay on its file system.
std::string LinkStoreParent(const std::string& cache) {
  const auto slash = cache.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : cache.substr(0, slash);
}

// A store of links to the tiles of the plan, in Quilt's layout, removed when
// the pack is done.
class LinkStore {
 public:
  LinkStore(const std::string& cache, const PackPlan& plan)
      : folder_(LinkStoreParent(cache), kPackScratchPrefix) {
    for (const PackPlan::Tile& tile : plan.tiles) {
      const std::string folder = core::ZoomFolder(root(), tile.zoom);
      MakeDirectories(folder);
      const std::string link = core::JoinPath(folder, tile.link);
#if defined(_WIN32)
      // A symbolic link needs a privilege there: hard links to the tiles.
      std::error_code error;
      std::filesystem::create_hard_link(tile.path, link, error);
      if (error) throw Failure(tile.path + ": cannot link the tile");
#else
      std::unique_ptr<char, void (*)(void*)> target(::realpath(tile.path.c_str(), nullptr),
                                                    &std::free);
      if (target == nullptr || ::symlink(target.get(), link.c_str()) != 0) {
        throw Failure(tile.path + ": cannot link the tile");
      }
#endif
    }
  }
  const std::string& root() const { return folder_.Path(); }

 private:
  ScratchFolder folder_;
};

int64_t FileSize(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// Keys of the tiles kept from the folder being walked, by their place in
// the writer's entries: two files share a key only within one folder, and an
// open-addressed table of places takes 5 to 11 bytes a tile, a node set 40.
class FolderKeys {
 public:
  // The place of the entry of `key`, or nothing.
  std::optional<std::size_t> Find(std::int64_t key, const FileCacheWriter& entries) {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t at = Slot(key);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == 0) return std::nullopt;
      if (entries.KeyAt(slots_[at] - 1) == key) return slots_[at] - 1;
    }
  }
  // Adds the entry at `place`.
  void Add(std::size_t place, const FileCacheWriter& entries) {
    if ((count_ + 1) * 4 > slots_.size() * 3) {
      std::vector<std::uint32_t> old(std::max<std::size_t>(slots_.size() * 2, 64), 0);
      old.swap(slots_);
      for (const std::uint32_t held : old)
        if (held != 0) Put(held, entries);
    }
    Put(static_cast<std::uint32_t>(place + 1), entries);
    ++count_;
  }
  void Clear() {
    std::vector<std::uint32_t>().swap(slots_);
    count_ = 0;
  }

 private:
  std::size_t Slot(std::int64_t key) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15u) >> 32) &
           (slots_.size() - 1);
  }
  void Put(std::uint32_t held, const FileCacheWriter& entries) {
    std::size_t at = Slot(entries.KeyAt(held - 1));
    while (slots_[at] != 0) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = held;
  }
  std::vector<std::uint32_t> slots_;  // place + 1; 0 is empty
  std::size_t count_ = 0;
};

std::string FolderOfPath(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

struct PackArgs {
  std::string store;
  std::string cache;
  std::string kind;
  std::string layout;
  bool quiet = false;
  bool dedup = false;
};

// The cache rewritten with each distinct tile once: what a look-up finds,
// the entries of equal tiles sharing one copy of their bytes.
WrittenCache Dedup(const std::string& path, CacheFile cache, std::vector<std::string>& left_out) {
  std::vector<CacheTile> tiles;
  for (const std::size_t at : VisibleEntries(cache)) {
    const core::CacheEntry& entry = cache.entries[at];
    if (core::TileInside(entry, cache.file_size)) {
      tiles.push_back(CacheTile{0, entry});
    } else {
      left_out.push_back(EntryLabel(entry) + " in " + path + ": reaches past the end of the file");
    }
  }
  std::vector<CacheFile> inputs;
  inputs.push_back(std::move(cache));
  return WriteCache(path, inputs, tiles, true);
}

// What was left out, then the cache's tiles, those added and its size.
void PrintOutcome(const std::vector<std::string>& left_out, const std::string& cache,
                  int64_t before_tiles, std::optional<int64_t> saved) {
  for (const std::string& note : left_out) std::printf("left out: %s\n", note.c_str());
  const int64_t tiles = CacheTileCount(cache);
  std::printf("%s: %lld tiles (%lld added), %lld bytes", cache.c_str(),
              static_cast<long long>(tiles), static_cast<long long>(tiles - before_tiles),
              static_cast<long long>(FileSize(cache)));
  if (saved)
    std::printf(", %lld bytes saved by storing repeats once", static_cast<long long>(*saved));
  std::printf("\n");
}

// A new cache, written here as the store is walked: the walk and rules of
// the library's builder (a Quilt store's zoom folders in turn, each in
// listing order, a tile held by another opener left out, the first kept file
// of a key winning) and the plan's for other layouts and --kind (the kind by
// the bytes), each tile read once into the writer's buffer; only the
// entries stay in memory. Its bytes are those the builder writes.
void PackNew(const PackArgs& a, core::StoreLayout layout, bool by_bytes, const std::string& kind,
             PackPlan& report) {
  // What a killed pack --kind left beside the cache, as the link store removes it.
  RemoveStaleScratchFolders(LinkStoreParent(a.cache), kPackScratchPrefix);
  FileCacheWriter writer(a.cache, a.dedup);
  FolderKeys keys;
  std::vector<std::uint8_t> formats;  // of each kept entry's extension, to name it
  std::string folder;
  Progress progress("pack", core::kLastPackedZoom - core::kFirstPackedZoom + 1, "zoom levels");
  const std::int32_t first_zoom =
      layout == core::StoreLayout::kQuilt ? core::kFirstPackedZoom : core::kFirstPackedZoom - 1;
  std::span<const std::byte> bytes;
  core::WalkStore(
      layout, a.store, StoreEntries(), core::kFirstPackedZoom, core::kLastPackedZoom,
      [&](const core::WalkedFile& file) {
        report.met.Add(file);
        const core::StoreFileVerdict verdict = core::JudgePackedFile(file.verdict, file.size);
        if (verdict.fate == core::StoreFileFate::kFolder) return true;
        if (!a.quiet) progress.Update(verdict.folder_zoom - first_zoom);
        if (verdict.fate != core::StoreFileFate::kTile) {
          report.left_out.push_back(file.path + ": " + core::LeftOutReason(verdict, file.size));
          return true;
        }
        if (writer.tiles() >= std::numeric_limits<std::int32_t>::max()) return false;
        const std::string here = FolderOfPath(file.path);
        if (here != folder) {
          keys.Clear();
          folder = here;
        }
        const auto both_kinds = [&](std::size_t first) {
          report.left_out.push_back(
              file.path + ": same tile in both kinds; " + folder + std::string(verdict.tile_name) +
              std::string(core::ExtensionOfFormat(static_cast<core::TileFormat>(formats[first]))) +
              " is packed (the first listed wins; --kind picks one)");
          return true;
        };
        // The builder passes over a key it packed before opening the file.
        if (!by_bytes) {
          if (const auto first = keys.Find(verdict.key, writer)) return both_kinds(*first);
        }
        std::int64_t size = 0;
        switch (writer.ReadTile(file.path, bytes, size)) {
          case FileCacheWriter::Read::kRead:
            break;
          case FileCacheWriter::Read::kUnreadable:
            report.left_out.push_back(file.path +
                                      ": unreadable (held by another opener, or no permission)");
            return true;
          case FileCacheWriter::Read::kTooLarge:
            report.left_out.push_back(
                file.path + ": " +
                core::LeftOutReason(core::JudgePackedFile(file.verdict, size), size));
            return true;
        }
        if (by_bytes) {
          const core::TileFormat format = core::FormatOfTile(bytes);
          if (format == core::TileFormat::kOther) {
            report.left_out.push_back(file.path + ": neither JPEG, PNG nor WebP by its bytes");
            return true;
          }
          // WebP is of either kind; tiles of the other kind are no concern of this pack.
          const std::optional<core::TileKind> of = core::KindOfFormat(format);
          if (!kind.empty() && of &&
              *of != (kind == "satellite" ? core::TileKind::kSatellite : core::TileKind::kMap))
            return true;
          if (const auto first = keys.Find(verdict.key, writer)) return both_kinds(*first);
        }
        writer.Keep(verdict.key);
        keys.Add(static_cast<std::size_t>(writer.tiles() - 1), writer);
        formats.push_back(static_cast<std::uint8_t>(verdict.format));
        return true;
      });
  report.met.RefuseWithoutTiles(a.store, layout);
  const WrittenCache written = writer.Finish();
  if (!a.quiet) progress.Update(core::kLastPackedZoom - core::kFirstPackedZoom + 1);
  report.bytes = written.bytes;
  report.saved = written.bytes_saved;
}

int RunPack(const PackArgs& a) {
  if (!platform::DirectoryExists(a.store)) throw Failure(a.store + ": no such tile store");
  if (platform::DirectoryExists(a.cache)) throw Failure(a.cache + ": is a directory");
  const core::StoreLayout layout = ReadLayout(a.store, a.layout);
  const bool links = layout != core::StoreLayout::kQuilt || !a.kind.empty();
  // An existing cache is extended by the library, whose journal makes that safe.
  if (platform::KindAt(a.cache) == platform::PathKind::kNothing) {
    PackPlan report;
    PackNew(a, layout, links, a.kind, report);
    PrintOutcome(report.left_out, a.cache, 0,
                 a.dedup ? std::optional<int64_t>(report.saved) : std::nullopt);
    return 0;
  }
  PackPlan plan = PlanPack(a.store, layout, a.kind, links);
  plan.met.RefuseWithoutTiles(a.store, layout);
  std::optional<LinkStore> link_store;
  if (links) link_store.emplace(a.cache, plan);
  const std::string root = link_store ? link_store->root() : a.store;
  const int64_t before = std::max<int64_t>(FileSize(a.cache), 0);
  const int64_t before_tiles = before > 0 ? std::max<int64_t>(CacheTileCount(a.cache), 0) : 0;

  // The build is one library call; the bar follows the cache file's growth
  // towards the size it has with every tile of the store in it.
  std::atomic<bool> finished{false};
  int32_t result = -1;
  int error = 0;  // errno is the builder thread's own
  std::thread builder([&] {
    errno = 0;
    result = _CreateCompactCashe(root.c_str(), a.cache.c_str());
    error = errno;
    finished = true;
  });
  {
    Progress progress("pack", std::max<int64_t>(plan.bytes / 1024, 1), "KiB");
    while (!finished) {
      if (!a.quiet)
        progress.Update(std::clamp<int64_t>((FileSize(a.cache) - before) / 1024, 0,
                                            std::max<int64_t>(plan.bytes / 1024, 1) - 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    builder.join();
    if (!a.quiet && result == 0) progress.Update(std::max<int64_t>(plan.bytes / 1024, 1));
  }
  if (result != 0)
    throw Failure(a.cache + ": " +
                  CacheFailure(a.cache, error, "cannot create or extend the compact cache"));
  // A tile the builder could not open or read is missing from the index.
  std::string why;
  std::optional<CacheFile> cache = ReadCacheFile(a.cache, why);
  if (cache) {
    // The keys alone, sorted: a third of the entries' memory, and no set.
    std::vector<int64_t> keys;
    keys.reserve(cache->entries.size());
    for (const core::CacheEntry& entry : cache->entries) keys.push_back(entry.Key);
    if (!a.dedup) cache.reset();
    std::sort(keys.begin(), keys.end());
    for (const PackPlan::Tile& tile : plan.tiles) {
      if (!std::binary_search(keys.begin(), keys.end(), tile.key)) {
        plan.left_out.push_back(tile.path +
                                ": unreadable (held by another opener, or no permission)");
      }
    }
  }
  std::optional<WrittenCache> deduped;
  if (a.dedup) {
    if (!cache) throw Failure(a.cache + ": " + why);
    deduped = Dedup(a.cache, std::move(*cache), plan.left_out);
  }
  PrintOutcome(plan.left_out, a.cache, before_tiles,
               deduped ? std::optional<int64_t>(deduped->bytes_saved) : std::nullopt);
  return 0;
}

}  // namespace

void AddPack(CLI::App& app, Action& action) {
  CLI::App* sub = app.add_subcommand(
      "pack", "Pack a tile store into a compact cache, or add the tiles it lacks");
  auto args = std::make_shared<PackArgs>();
  sub->add_option("store", args->store, "Tile store root")->required();
  sub->add_option("cache", args->cache, "Compact cache file")->required();
  sub->add_option("--kind", args->kind, "Pack one kind only: satellite (JPEG) or map (PNG)")
      ->check(CLI::IsMember({"satellite", "map"}));
  AddLayoutOption(*sub, args->layout, "The store's layout (default: what its folders show)");
  sub->add_flag("--dedup", args->dedup,
                "Then store tiles equal byte for byte once, their entries sharing the copy");
  sub->add_flag("-q,--quiet", args->quiet, "No progress display");
  sub->callback([&action, args] { action = [args] { return RunPack(*args); }; });
}

}  // namespace quilt::tool
