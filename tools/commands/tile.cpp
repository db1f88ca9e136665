// quilt tile: a raster cut into the tiles of a range of zoom levels, written
// straight into a tile store.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cli/arguments.h"
#include "cli/errors.h"
#include "cli/files.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/scratch_folder.h"
#include "cli/store_layout.h"
#include "commands/commands.h"
#include "commands/raster_options.h"
#include "commands/region_options.h"
#include "core/limits.h"
#include "core/tile_name.h"
#include "core/tile_store.h"
#include "fetcher/tile_list.h"
#include "platform/file.h"

namespace quilt::tool {
namespace {

struct TileArgs {
  std::string file;
  std::string store;
  std::string zoom = "0-7";
  std::string kind = "satellite";
  std::string format;  // empty: the kind's
  int quality = -1;    // -1: the format's default
  bool lossless = false;
  std::string layout;
  RasterArgs raster;
  RegionArgs region;
  unsigned jobs = 0;
  int tile_size = raster::kTileSize;
  bool quiet = false;
};

// Every tile of every z, numbered in one sequence: the levels in turn, each
// row by row, so that neighbours share the raster's blocks; with a region,
// only the tiles of its cover.
TilePlan PlanTiles(const raster::RasterSource& source, ZoomRange zooms,
                   const std::optional<RegionCover>& region) {
  std::vector<std::pair<int32_t, TileRect>> rects;
  for (int z = zooms.first; z <= zooms.last; ++z) {
    // The raster source counts in Quilt's levels, z + 1.
    const raster::TileRange range = source.Tiles(z + 1);
    // A level on which the raster has no tiles adds nothing to the plan.
    if (range.Empty()) continue;
    if (!region) {
      // Without a region the raster's whole range at this level is a single rectangle.
      rects.emplace_back(
          z + 1,
          TileRect{static_cast<int32_t>(range.first_column), static_cast<int32_t>(range.first_row),
                   static_cast<int32_t>(range.last_column), static_cast<int32_t>(range.last_row)});
      continue;
    }
    std::vector<core::TileRun> runs;
    for (int64_t y = range.first_row; y <= range.last_row; ++y) {
      // The vector is reused from row to row, and emptied so that the loop below meets this row's
      // runs only.
      runs.clear();
      // The region is asked with the web's z, while the rectangles made from its answer carry z +
      // 1.
      region->cover.Row(z, y, region->buffer, runs);
      for (const core::TileRun& run : runs) {
        // The run is cut to the raster's columns. With columns 12 to 18, a run of 10 to 20 becomes
        // 12 to 18, while a run of 2 to 5 gives first 12 and last 5 and is dropped.
        const int64_t first = std::max<int64_t>(run.first_x, range.first_column);
        const int64_t last = std::min<int64_t>(run.last_x, range.last_column);
        if (first <= last)
          rects.emplace_back(z + 1, TileRect{static_cast<int32_t>(first), run.y,
                                             static_cast<int32_t>(last), run.y});
      }
    }
  }
  return TilePlan::OfRects(std::move(rects));
}

// What the tiles are written as, and where.
struct Output {
  raster::Format raster;
  // A view that owns no text: what ExtensionInLayout returned must outlive this struct.
  std::string_view extension;
  core::StoreLayout layout;
};

// Settles the format first, since the layout's default and the options that are allowed depend on
// it. Combinations that cannot work are refused here, before RunTile creates anything on disk.
Output OutputOfArgs(const TileArgs& a, bool satellite) {
  const std::string name = a.format.empty() ? (satellite ? "jpeg" : "png") : a.format;
  // Names other than webp and png fall through to JPEG; the check on --format lets only jpeg, png
  // and webp in.
  const raster::Format raster = name == "webp"  ? raster::Format::kWebp
                                : name == "png" ? raster::Format::kPng
                                                : raster::Format::kJpeg;
  if (a.lossless && raster != raster::Format::kWebp) throw UsageError("--lossless is WebP's");
  // Zero is a quality that can be asked for, so only a negative value means that none was given.
  if (a.quality >= 0 && raster == raster::Format::kPng) throw UsageError("--quality: PNG has none");
  // Quilt's layout is the library's, of JPEG and PNG: WebP goes to an XYZ tree by default.
  const core::StoreLayout layout = a.layout.empty() && raster == raster::Format::kWebp
                                       ? core::StoreLayout::kXyz
                                       : NamedLayout(a.layout);
  const core::TileFormat stored = raster == raster::Format::kWebp  ? core::TileFormat::kWebp
                                  : raster == raster::Format::kPng ? core::TileFormat::kPng
                                                                   : core::TileFormat::kJpeg;
  const std::string_view extension = core::ExtensionInLayout(layout, stored);
  // Reached when WebP is asked for together with a layout that has no extension for it; without
  // --layout, WebP has already been given the XYZ tree.
  if (extension.empty()) throw UsageError("a store of Quilt's layout holds no WebP (--layout xyz)");
  return {raster, extension, layout};
}

// Checks the options, prepares the store and the plan, then lets the workers take tile numbers
// from a shared counter while this thread shows progress. The workers are joined before failure is
// read, so no lock is needed after that.
int RunTile(const TileArgs& a) {
  const double start = Now();  // overviews made first count too
  const ZoomRange zooms = ParseZoomRange(a.zoom, kMaxZ);
  const std::optional<RegionCover> region = RegionOf(a.region);
  if (a.kind != "satellite" && a.kind != "map")
    throw UsageError("--kind: \"" + a.kind + "\" is neither satellite nor map");
  const bool satellite = a.kind == "satellite";
  if (a.tile_size != raster::kTileSize && a.tile_size != raster::kLargeTileSize)
    throw UsageError("--tile-size: " + std::to_string(a.tile_size) + " is neither 256 nor 512");
  const Output format = OutputOfArgs(a, satellite);
  // hardware_concurrency may return 0 when the number of cores is unknown; at least one worker
  // must start, or the wait for the tiles would not end.
  const unsigned jobs = a.jobs > 0 ? a.jobs : std::max(1u, std::thread::hardware_concurrency());
  raster::Options options = RasterOptions(a.raster);
  // The conditional picks which of the two fields is assigned. Left at -1, the quality keeps the
  // default that RasterOptions gave.
  if (a.quality >= 0)
    (format.raster == raster::Format::kWebp ? options.webp_quality : options.jpeg_quality) =
        a.quality;
  options.webp_lossless = a.lossless;
  // Stopped, the run returns through the destructors, which remove the
  // overviews; killed where it stood, it would leave them in the store.
  const InterruptGuard interrupt_guard;
  // Lets the raster's own long work, such as making overviews, see the interrupt too, and not just
  // the loops here.
  options.cancelled = Interrupted;
  MakeDirectories(a.store);
  // Declared after the interrupt guard and before the source, and destroyed in reverse: the source
  // goes first, then the folder its overviews are in, and the guard is still in place during the
  // removal.
  const ScratchFolder overviews(a.store, ".overviews-");
  options.overview_folder = overviews.Path();
  options.overview_threads = static_cast<int>(jobs);
  options.cache_readers = static_cast<int>(jobs);
  const auto source = OpenRaster(a.file, options);
  const TilePlan plan = PlanTiles(*source, zooms, region);
  const auto total = static_cast<int64_t>(plan.Size());
  // This must be done before the workers start: a later sweep could take the temporary files of
  // tiles being written in this run.
  for (int z = zooms.first; z <= zooms.last; ++z) {
    MakeDirectories(core::ZoomFolder(format.layout, a.store, z + 1));
    // A run killed while it replaced a tile may have left its new file
    // under a temporary name.
    platform::RemoveStaleTemporaries(core::ZoomFolder(format.layout, a.store, z + 1));
  }

  // Each worker takes a number with next++, so no tile is cut twice. With 5 tiles and 2 workers, 0
  // to 4 are handed out, then 5 and 6 end the two loops; next may thus pass total and is no
  // measure of progress. The sum of written and absent is.
  std::atomic<int64_t> next{0}, written{0}, absent{0};
  std::atomic<bool> stop{false};
  std::mutex failure_mutex;
  // Holds the first exception of any worker; the mutex guards it while they run.
  std::exception_ptr failure;
  auto work = [&] {
    try {
      // Stop and the interrupt are looked at between tiles, so a tile already begun is finished
      // and written whole.
      for (int64_t i = next++; i < total && !stop && !Interrupted(); i = next++) {
        const core::TileIndex tile = plan.At(static_cast<uint64_t>(i));
        const int zoom = tile.zoom;
        const int64_t column = tile.column, row = tile.row;
        const auto bytes = source->Tile(zoom, column, row, format.raster, a.tile_size);
        // No bytes means that the raster has no pixel in this tile. It is counted, so that the
        // total can still be reached, but no file is written.
        if (!bytes) {
          ++absent;
          continue;
        }
        // Quilt's layout has one folder a zoom level, made above.
        if (format.layout != core::StoreLayout::kQuilt)
          MakeDirectories(core::TileFolder(format.layout, a.store, tile));
        const std::string path = core::TilePath(format.layout, a.store, tile, format.extension);
        // Unflushed like a fetch's tiles: a crash loses tiles, never leaves a part.
        if (!platform::ReplaceFileAtomically(path, std::as_bytes(std::span(*bytes)),
                                             platform::Flush::kUnsynced))
          throw Failure(path + ": cannot write it");
        // Counted only once the file is in place, so the number reported never includes a tile
        // that failed.
        ++written;
      }
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  };
  std::vector<std::thread> workers;
  for (unsigned j = 0; j < jobs; ++j) workers.emplace_back(work);
  {
    std::unique_ptr<Progress> progress;
    if (!a.quiet) progress = std::make_unique<Progress>("tile", total, "tiles");
    // A failed tile is counted neither as written nor as absent, so the sum may never reach total;
    // without the tests of stop and the interrupt this loop would then wait for ever. The pause of
    // 100 ms sets how often the display is renewed.
    while (written + absent < total && !stop && !Interrupted()) {
      if (progress) progress->Update(written + absent);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Joined in every case, failure and interrupt included: destroying a thread that is still
    // joinable ends the program, and the workers use this function's variables by reference.
    for (auto& worker : workers) worker.join();
    if (progress && !failure && !Interrupted()) {
      // The loop above can end without having shown the last tiles, so the full count is set once
      // more before the display is finished.
      progress->Update(written + absent);
      progress->Finish();
    }
  }
  if (failure) {
    try {
      // Runtime errors from a worker come out as a Failure with the same message; an exception of
      // another kind passes through as it is.
      std::rethrow_exception(failure);
    } catch (const std::runtime_error& e) {
      throw Failure(e.what());
    }
  }
  // A failure is reported ahead of an interrupt. The tiles already written stay in the store.
  if (Interrupted()) {
    std::fprintf(stderr, "quilt: tile interrupted after %lld of %lld tiles\n",
                 static_cast<long long>(written + absent), static_cast<long long>(total));
    return InterruptedExitCode();
  }
  const double seconds = Now() - start;
  std::printf("%lld tiles written, %lld absent (no raster pixel), z %d-%d, %u jobs, %.2f s\n",
              static_cast<long long>(written.load()), static_cast<long long>(absent.load()),
              zooms.first, zooms.last, jobs, seconds);
  return 0;
}

}  // namespace

void AddTile(CLI::App& app, Action& action) {
  auto args = std::make_shared<TileArgs>();
  CLI::App* command = app.add_subcommand(
      "tile", "Cut a georeferenced raster into the tiles of a tile store, ready for quilt pack");
  command->add_option("FILE", args->file, "Any raster GDAL reads (GeoTIFF, VRT, ...)")
      ->required()
      ->type_name("");
  command->add_option("--store", args->store, "Tile store folder")->required()->type_name("DIR");
  command->add_option("-z,--zoom", args->zoom, "The web's z (from 0) or a range of them")
      ->capture_default_str()
      ->type_name("Z|FIRST-LAST");
  command->add_option("--kind", args->kind, "satellite (JPEG) or map (PNG) tiles")
      ->capture_default_str()
      ->type_name("KIND");
  command
      ->add_option("--format", args->format,
                   "jpeg, png or webp (default: the kind's; WebP goes to an XYZ tree unless "
                   "--layout says otherwise)")
      ->check(CLI::IsMember({"jpeg", "png", "webp"}))
      ->type_name("FORMAT");
  command
      ->add_option("--quality", args->quality,
                   "JPEG (default 85) or lossy WebP (default 75) quality")
      ->check(IntegerIn(0, 100))
      ->type_name("N");
  command->add_flag("--lossless", args->lossless, "Lossless WebP (with --format webp)");
  AddLayoutOption(*command, args->layout, "The --store's layout (default: quilt; xyz for WebP)");
  AddRasterOptions(*command, args->raster);
  AddRegionOptions(*command, args->region,
                   "Only the tiles a GeoJSON, WKT or other vector file's polygons meet");
  command->add_option("-j,--jobs", args->jobs, "Tiles cut at once (default: one per core)")
      ->type_name("N");
  command
      ->add_option("--tile-size", args->tile_size,
                   "Pixels a tile side: 256, or 512 for tiles of twice the detail on the same "
                   "ground")
      ->capture_default_str()
      ->type_name("PIXELS");
  command->add_flag("-q,--quiet", args->quiet, "No progress display");
  // The action runs after this function has returned, so it holds the shared pointer to the
  // arguments and not a reference to them.
  command->callback([args, &action] { action = [args] { return RunTile(*args); }; });
}

}  // namespace quilt::tool
