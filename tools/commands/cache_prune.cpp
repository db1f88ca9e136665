// quilt cache prune: a compact cache without the tiles outside a region or
// of some zooms, written as a new cache and renamed into place (over the
// input itself when OUT names it), so a prune stopped part-way leaves the
// output as it was and is simply run again.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cachefile/cache_file.h"
#include "cachefile/cache_writer.h"
#include "cli/arguments.h"
#include "cli/errors.h"
#include "commands/commands.h"
#include "commands/region_options.h"
#include "core/tile_name.h"
#include "platform/file.h"
#include "region/region_tiles.h"

namespace quilt::tool {
namespace {

struct CachePruneArgs {
  std::string cache;
  std::string out;
  RegionArgs outside;
  std::string zoom;
  bool dry_run = false;
  bool force = false;
};

// Reads the one input, splits its visible entries into those that go and those kept, and writes
// the kept ones with the writer that merge uses.
int RunCachePrune(const CachePruneArgs& a) {
  std::optional<RegionCover> region = RegionOf(a.outside);
  std::optional<ZoomRange> zooms;
  if (!a.zoom.empty()) zooms = ParseZoomRange(a.zoom, kMaxZ);
  // With no condition to narrow it, the test below would remove every entry that has a tile name.
  if (!region && !zooms) throw UsageError("give what goes: --outside or --zoom");
  std::optional<RegionTiles> inside;
  if (region) inside.emplace(std::move(region->cover), region->buffer);
  // Naming the input as the output is taken as consent to replace it, so the check for an existing
  // file and --force don't apply. A dry run skips the checks because it writes nothing.
  const bool in_place = SameFile(a.cache, a.out);
  if (!a.dry_run && !in_place) {
    if (platform::DirectoryExists(a.out)) throw Failure(a.out + ": is a directory");
    if (!a.force && platform::FileExists(a.out))
      throw Failure(a.out + ": exists (prune writes a new cache; --force replaces it)");
  }
  // A vector of one, the form WriteCache takes; the 0 in each CacheTile below is its index.
  std::vector<CacheFile> inputs;
  std::string why;
  std::optional<CacheFile> cache = ReadCacheFile(a.cache, why);
  if (!cache) throw Failure(a.cache + ": " + why);
  inputs.push_back(std::move(*cache));

  std::vector<CacheTile> kept;
  int64_t gone = 0, past_end = 0;
  for (const std::size_t i : VisibleEntries(inputs[0])) {
    const core::CacheEntry& entry = inputs[0].entries[i];
    const std::optional<std::string> name = EntryName(entry);
    const std::optional<core::TileIndex> tile =
        name ? core::TileOfName(*name) : std::optional<core::TileIndex>();
    // A key no tile name has is no tile of any region or zoom: it stays.
    bool goes = tile.has_value();
    // Each condition can only turn goes off, so a tile must meet all that are given. With --zoom
    // 3-5 and --outside, a name of length 5 is z 4 and in range, but it goes only if the region
    // doesn't take it.
    if (goes && zooms) goes = tile->zoom - 1 >= zooms->first && tile->zoom - 1 <= zooms->last;
    if (goes && inside) goes = !inside->Takes(tile->zoom - 1, tile->column, tile->row);
    // Comes before the check against the file's end, so a broken entry that is pruned anyway
    // counts as gone and doesn't affect the exit code.
    if (goes) {
      ++gone;
      // name is set here, because goes starts out true only for a key that gave a tile.
      if (a.dry_run) std::printf("%s\n", name->c_str());
      continue;
    }
    // Only an entry whose bytes lie inside the file can be copied to the new cache.
    if (!core::TileInside(entry, inputs[0].file_size)) {
      ++past_end;
      std::printf("left out: %s: reaches past the end of the file\n", EntryLabel(entry).c_str());
      continue;
    }
    kept.push_back(CacheTile{0, entry});
  }
  if (a.dry_run) {
    std::printf("%lld tiles would go, %zu kept\n", static_cast<long long>(gone), kept.size());
    return 0;
  }
  // The last argument is merge's --dedup, which prune doesn't offer.
  const int64_t size = WriteCache(a.out, inputs, kept, false).bytes;
  std::printf("%s: %lld tiles removed, %zu kept, %lld bytes\n", a.out.c_str(),
              static_cast<long long>(gone), kept.size(), static_cast<long long>(size));
  // As in merge, 1 means that the cache was written but entries meant to stay were left out.
  return past_end == 0 ? 0 : 1;
}

}  // namespace

void AddCachePrune(CLI::App& app, Action& action) {
  CLI::App* sub = CacheGroup(app).add_subcommand(
      "prune", "Write a compact cache without the tiles outside a region or of some zooms");
  sub->footer(
      "A tile goes when it meets every condition given. OUT may name FILE itself: the new\n"
      "cache is written beside it and renamed over it when whole. --dry-run lists the tile\n"
      "names that would go, one a line. A compact cache keeps no fetch times: prune a tile\n"
      "store by age with `quilt store prune` before packing it.");
  auto args = std::make_shared<CachePruneArgs>();
  sub->add_option("file", args->cache, "Compact cache file")->required();
  sub->add_option("out", args->out, "The pruned cache (FILE itself: in place)")->required();
  // Fills the same RegionArgs that extract gets from AddRegionOptions, but here the region names
  // what stays, hence the different option name.
  sub->add_option("--outside", args->outside.file,
                  "Tiles outside this region (GeoJSON, WKT or any vector file)")
      ->type_name("FILE");
  sub->add_option("--buffer", args->outside.buffer,
                  "With --outside: the region grown by this many pixels of each z")
      ->type_name("PIXELS");
  sub->add_option("-z,--zoom", args->zoom, "Tiles of this z or range of z")->type_name("Z[-Z]");
  sub->add_flag("-n,--dry-run", args->dry_run, "List the tiles that would go and stop");
  sub->add_flag("--force", args->force, "Replace an existing output file");
  sub->callback([&action, args] { action = [args] { return RunCachePrune(*args); }; });
}

}  // namespace quilt::tool
