// quilt store prune: removes the tiles of a store that are older than a
// time, outside a region, or of some zooms (all of what is given at once).
// Each tile goes by itself, so a prune stopped midway is taken up by
// running it again: what went is gone, and the rest goes then.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/arguments.h"
#include "cli/clock.h"
#include "cli/errors.h"
#include "cli/interrupt.h"
#include "cli/store_layout.h"
#include "commands/commands.h"
#include "commands/region_options.h"
#include "platform/file.h"
#include "platform/freshness.h"
#include "region/region_tiles.h"

namespace quilt::tool {
namespace {

struct StorePruneArgs {
  std::string store;
  std::string layout;
  std::string older_than;
  std::string before;
  RegionArgs outside;
  std::string zoom;
  bool dry_run = false;
  std::string now;
};

// Conditions are parsed before the store is looked at, so a mistyped one ends the run with nothing
// removed. The walk then decides file by file, and the counts it leaves give the summary and the
// exit code.
int RunStorePrune(const StorePruneArgs& a) {
  const int64_t now = NowOf(a.now);
  const std::optional<int64_t> cutoff =
      CutoffOf("--older-than", a.older_than, "--before", a.before, now);
  std::optional<RegionCover> region = RegionOf(a.outside);
  std::optional<ZoomRange> zooms;
  if (!a.zoom.empty()) zooms = ParseZoomRange(a.zoom, kMaxZ);
  // With no condition every tile would pass the tests in the walk and the whole store would go, so
  // at least one is required.
  if (!cutoff && !region && !zooms)
    throw UsageError("give what goes: --older-than, --before, --outside or --zoom");
  if (!platform::DirectoryExists(a.store)) throw Failure(a.store + ": no such tile store");
  const core::StoreLayout layout = ReadLayout(a.store, a.layout);
  // The cover is moved out of region, which is not used again after this; inside alone tells
  // whether a region was given.
  std::optional<RegionTiles> inside;
  if (region) inside.emplace(std::move(region->cover), region->buffer);

  const InterruptGuard interrupt_guard;
  int64_t tiles = 0, bytes = 0, kept = 0, refused = 0;
  // The options speak of the web's z and the store of levels one higher: --zoom 3-5 walks levels 4
  // to 6. Without --zoom the walk takes the full range.
  const int32_t first = zooms ? zooms->first + 1 : core::kMinZoom;
  const int32_t last = zooms ? zooms->last + 1 : core::kMaxTileZoom;
  core::WalkStore(layout, a.store, StoreListing(true), first, last,
                  [&](const core::WalkedFile& file) {
                    // Asked before each file, so an interrupt falls between two removals. The
                    // counts so far stay right and are still printed.
                    if (Interrupted()) return false;
                    // Files that are no tiles are left alone and enter none of the counts.
                    if (file.verdict.fate != core::StoreFileFate::kTile) return true;
                    bool goes = true;
                    if (cutoff) {
                      const auto fetched = platform::ModifiedSeconds(file.path);
                      // A tile whose time cannot be read is kept when a cutoff is given, as its
                      // age is unknown. The comparison is strict: with a cutoff of 1000, a tile
                      // fetched at 999 goes and one fetched at 1000 stays.
                      goes = fetched && *fetched < *cutoff;
                    }
                    const core::TileIndex& tile = file.verdict.tile;
                    // A tile the region takes is kept. This can only turn goes from true to false,
                    // so the conditions add up as "and"; the region is not asked about a tile the
                    // cutoff already keeps.
                    if (goes && inside) goes = !inside->Takes(tile.zoom - 1, tile.column, tile.row);
                    if (!goes) {
                      ++kept;
                      return true;
                    }
                    // A dry run takes the same path as a real one up to here and counts the tile
                    // below as if it had gone, so both give the same totals for the same store.
                    if (a.dry_run) {
                      std::printf("%s\n", file.path.c_str());
                    } else if (!platform::RemoveFile(file.path)) {
                      std::fprintf(stderr, "quilt: %s: cannot remove it\n", file.path.c_str());
                      // A tile that could not be removed counts neither as removed nor as kept.
                      // The walk goes on to the others, and the exit code tells of it at the end.
                      ++refused;
                      return true;
                    }
                    ++tiles;
                    bytes += file.size;
                    return true;
                  });
  std::printf("%lld tiles (%lld bytes) %s, %lld kept\n", static_cast<long long>(tiles),
              static_cast<long long>(bytes), a.dry_run ? "would go" : "removed",
              static_cast<long long>(kept));
  // The interrupt is looked at before the refusals, so an interrupted run returns its own exit
  // code even when some files could not be removed.
  if (Interrupted()) {
    std::fprintf(stderr, "quilt: prune interrupted; run it again for the rest\n");
    return InterruptedExitCode();
  }
  return refused > 0 ? 1 : 0;
}

}  // namespace

void AddStorePrune(CLI::App& app, Action& action) {
  CLI::App* sub = StoreGroup(app).add_subcommand(
      "prune", "Remove the tiles of a store that are old, outside a region or of some zooms");
  sub->footer(
      "A tile goes when it meets every condition given. Its age is that of its fetch, its\n"
      "file's modification time. --dry-run lists the files that would go, one a line; a run\n"
      "removes exactly those. A prune stopped midway removes the rest when run again.");
  auto args = std::make_shared<StorePruneArgs>();
  sub->add_option("STORE", args->store, "Tile store root")->required()->type_name("DIR");
  AddLayoutOption(*sub, args->layout, "the store");
  sub->add_option("--older-than", args->older_than, "Tiles fetched longer ago than this")
      ->type_name("SPAN");
  sub->add_option("--before", args->before, "Tiles fetched before this moment (UTC)")
      ->type_name("DATE");
  sub->add_option("--outside", args->outside.file,
                  "Tiles outside this region (GeoJSON, WKT or any vector file)")
      ->type_name("FILE");
  sub->add_option("--buffer", args->outside.buffer,
                  "With --outside: the region grown by this many pixels of each z")
      ->type_name("PIXELS");
  sub->add_option("-z,--zoom", args->zoom, "Tiles of this z or range of z")->type_name("Z[-Z]");
  sub->add_flag("-n,--dry-run", args->dry_run, "List the tiles that would go and stop");
  AddNowOption(*sub, args->now);
  sub->callback([&action, args] { action = [args] { return RunStorePrune(*args); }; });
}

}  // namespace quilt::tool
