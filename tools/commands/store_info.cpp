// quilt store info: a tile store's tiles per zoom and by the age of their
// fetch (core/tile_freshness.h).
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/clock.h"
#include "cli/errors.h"
#include "cli/store_layout.h"
#include "commands/commands.h"
#include "core/tile_freshness.h"
#include "platform/file.h"
#include "platform/freshness.h"

namespace quilt::tool {
namespace {

struct StoreInfoArgs {
  std::string store;
  std::string layout;
  std::string now;
};

struct ZoomCount {
  int64_t tiles = 0, bytes = 0;
};

// The moment is taken once, before the walk, so every tile's age is measured against the same now
// however long the walk lasts.
int RunStoreInfo(const StoreInfoArgs& a) {
  const int64_t now = NowOf(a.now);
  if (!platform::DirectoryExists(a.store)) throw Failure(a.store + ": no such tile store");
  const core::StoreLayout layout = ReadLayout(a.store, a.layout);
  std::map<int32_t, ZoomCount> zooms;  // by the web's z
  // One counter for each age group, in the groups' order: AgeGroupOf's result indexes it during
  // the walk, and the table below pairs entry i with label i.
  std::vector<int64_t> ages(core::AgeGroups().size());
  int64_t validated = 0, timeless = 0;
  FilesMet met;
  core::WalkStore(
      layout, a.store, StoreListing(false), core::kMinZoom, core::kMaxTileZoom,
      [&](const core::WalkedFile& file) {
        // Files that are no tiles are noted too, before they are passed over: the check after the
        // walk and the printed total rest on this record.
        met.Add(file);
        if (file.verdict.fate != core::StoreFileFate::kTile) return true;
        // The store's levels run one above the web's z, so a tile of zoom 1 is counted under z 0.
        ZoomCount& count = zooms[file.verdict.tile.zoom - 1];
        ++count.tiles;
        count.bytes += file.size;
        // A tile whose time cannot be read still counts in its zoom and bytes, but in no age
        // group: the groups and timeless together make up the tiles.
        if (const auto fetched = platform::ModifiedSeconds(file.path))
          ++ages[core::AgeGroupOf(now - *fetched)];
        else
          ++timeless;
        const auto validators = platform::ReadValidators(file.path);
        // Either validator is enough; a record with both empty does not count.
        if (validators && (!validators->etag.empty() || !validators->last_modified.empty()))
          ++validated;
        return true;
      });
  met.RefuseWithoutTiles(a.store, layout);
  std::printf("%s: %s layout, %lld tiles\n", a.store.c_str(),
              std::string(core::LayoutName(layout)).c_str(), static_cast<long long>(met.tiles()));
  std::printf("z       tiles         bytes\n");
  for (const auto& [z, count] : zooms)
    std::printf("%-4d%10lld%14lld\n", z, static_cast<long long>(count.tiles),
                static_cast<long long>(count.bytes));
  std::printf("fetched     tiles\n");
  for (size_t i = 0; i < ages.size(); ++i)
    std::printf("%-9s%8lld\n", core::AgeGroups()[i].label, static_cast<long long>(ages[i]));
  if (timeless > 0) std::printf("no time  %8lld\n", static_cast<long long>(timeless));
  std::printf("with an ETag or Last-Modified: %lld\n", static_cast<long long>(validated));
  return 0;
}

}  // namespace

void AddStoreInfo(CLI::App& app, Action& action) {
  CLI::App* sub = StoreGroup(app).add_subcommand(
      "info", "Count a tile store's tiles per z and by how long ago they were fetched");
  sub->footer(
      "A tile's fetch time is its file's modification time; `quilt fetch --url` keeps the\n"
      "server's ETag and Last-Modified beside it, for --refresh-older-than to ask again.");
  auto args = std::make_shared<StoreInfoArgs>();
  sub->add_option("STORE", args->store, "Tile store root")->required()->type_name("DIR");
  AddLayoutOption(*sub, args->layout, "the store");
  AddNowOption(*sub, args->now);
  // Parsing only sets the action. Both lambdas hold the shared pointer, which keeps the arguments
  // alive after this function has returned.
  sub->callback([&action, args] { action = [args] { return RunStoreInfo(*args); }; });
}

}  // namespace quilt::tool
