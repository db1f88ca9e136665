// quilt cache extract: every tile of a compact cache back into a tile store.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cachefile/cache_file.h"
#include "cli/errors.h"
#include "cli/files.h"
#include "cli/store_layout.h"
#include "commands/commands.h"
#include "commands/region_options.h"
#include "core/tile_name.h"
#include "core/tile_store.h"
#include "platform/file.h"
#include "region/region_tiles.h"

namespace quilt::tool {
namespace {

struct ExtractArgs {
  std::string cache;
  std::string store;
  std::string layout;
  RegionArgs region;
  bool force = false;
};

// Sorts each visible entry into one of three outcomes: written to the store, counted as outside
// the region, or left out with a printed reason. The region, the cache and the layout are settled
// before the first tile is written.
int RunExtract(const ExtractArgs& a) {
  std::optional<RegionCover> region = RegionOf(a.region);
  std::optional<RegionTiles> takes;
  // The cover is moved out here, so from now on only takes can answer region questions.
  if (region) takes.emplace(std::move(region->cover), region->buffer);
  std::int64_t outside = 0;
  std::string why;
  const std::optional<CacheFile> cache = ReadCacheFileOrUrl(a.cache, why);
  if (!cache) throw Failure(a.cache + ": " + why);
  if (platform::FileExists(a.store)) throw Failure(a.store + ": is a file, not a tile store");
  const core::StoreLayout layout = NamedLayout(a.layout);
  TileFiles files(a.force);
  std::int64_t left_out = 0;
  std::vector<std::byte> bytes;
  const auto leave_out = [&](const core::CacheEntry& entry, const char* reason) {
    ++left_out;
    std::printf("left out: %s: %s\n", EntryLabel(entry).c_str(), reason);
  };
  for (const std::size_t i : VisibleEntries(*cache)) {
    const core::CacheEntry& entry = cache->entries[i];
    const std::optional<std::string> name = EntryName(entry);
    const std::optional<core::TileIndex> tile =
        name ? core::TileOfName(*name) : std::optional<core::TileIndex>();
    // Comes first because the region test and the store path both need the zoom, column and row
    // that only a tile name gives.
    if (!tile) {
      leave_out(entry, "its key is no tile name's");
      continue;
    }
    // Tile names count zooms from 1 and the region from 0, so a name of length 5 is tested at z 4.
    // Testing before ReadEntry spares reading tiles that aren't wanted, and these don't count as
    // left out.
    if (takes && !takes->Takes(tile->zoom - 1, tile->column, tile->row)) {
      ++outside;
      continue;
    }
    if (!ReadEntry(*cache, entry, bytes)) {
      leave_out(entry, "reaches past the end of the file");
      continue;
    }
    // The format is judged from the bytes just read, as the entry's key says nothing of it. The
    // layout then picks the extension, and an empty one means there is no file name to write
    // under.
    const std::string_view extension = core::ExtensionInLayout(layout, core::FormatOfTile(bytes));
    if (extension.empty()) {
      leave_out(entry, "neither JPEG nor PNG");
      continue;
    }
    files.Write(core::TileFolder(layout, a.store, *tile),
                core::TilePath(layout, a.store, *tile, extension), bytes);
  }
  if (takes) std::printf("%lld tiles outside --region\n", static_cast<long long>(outside));
  return files.Report(a.store, left_out);
}

}  // namespace

void AddCacheExtract(CLI::App& app, Action& action) {
  CLI::App* sub = CacheGroup(app).add_subcommand(
      "extract", "Write every tile of a compact cache into a tile store");
  // The options write into this object, and the callback and the action each hold a share of it,
  // so it outlives this function.
  auto args = std::make_shared<ExtractArgs>();
  sub->add_option("file", args->cache, "Compact cache file")->required();
  sub->add_option("store", args->store, "Tile store root")->required();
  sub->add_flag("--force", args->force, "Replace tiles the store already has");
  AddLayoutOption(*sub, args->layout, "The layout written (default quilt)");
  AddRegionOptions(*sub, args->region,
                   "Only the tiles a GeoJSON, WKT or other vector file's polygons meet");
  sub->callback([&action, args] { action = [args] { return RunExtract(*args); }; });
}

}  // namespace quilt::tool
