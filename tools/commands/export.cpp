// quilt export: a compact cache or a tile store as an MBTiles 1.3 file or an
// XYZ folder tree ({z}/{x}/{y}.jpg|png, in the web's zoom numbering).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "cachefile/cache_file.h"
#include "cli/arguments.h"
#include "cli/errors.h"
#include "cli/files.h"
#include "commands/commands.h"
#include "commands/region_options.h"
#include "core/limits.h"
#include "core/text.h"
#include "core/tile_name.h"
#include "core/tile_store.h"
#include "core/web_geometry.h"
#include "mbtiles/mbtiles.h"
#include "mbtiles/tile_sources.h"
#include "platform/file.h"
#include "quilt/quilt.h"
#include "region/region_tiles.h"

namespace quilt::tool {
namespace {

struct ExportArgs {
  std::vector<std::string> paths;  // [CACHE] [OUT.mbtiles]
  std::string store;
  std::string xyz;
  std::string kind;
  std::string name;
  RegionArgs region;
  bool force = false;
};

std::string Degrees(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

int RunExport(const ExportArgs& a) {
  const bool from_store = !a.store.empty();
  const std::size_t outputs = a.paths.size() - (from_store ? 0 : 1);
  if ((!from_store && a.paths.empty()) || outputs + (a.xyz.empty() ? 0 : 1) != 1) {
    throw UsageError(
        "export takes CACHE or --store DIR, then exactly one of OUT.mbtiles and --xyz DIR");
  }
  if (a.xyz.empty()) RefuseFolder(a.paths.back());
  std::optional<RegionCover> region = RegionOf(a.region);
  std::optional<CacheFile> cache;
  TileList tiles;
  if (from_store) {
    tiles = StoreTiles(a.store);
  } else {
    std::string why;
    cache = ReadCacheFile(a.paths[0], why);
    if (!cache) throw Failure(a.paths[0] + ": " + why);
    tiles = CacheTiles(*cache);
  }
  for (const std::string& note : tiles.left_out) std::printf("left out: %s\n", note.c_str());
  // A cache's entry left out is one the export could not take, as for
  // cache extract: the run fails once the rest is written. A store's files
  // that are no tiles are passed over, as pack passes them.
  const auto unreadable = static_cast<std::int64_t>(from_store ? 0 : tiles.left_out.size());
  std::int64_t outside = 0;
  if (region) {
    RegionTiles takes(std::move(region->cover), region->buffer);
    const auto end = std::remove_if(tiles.tiles.begin(), tiles.tiles.end(), [&](const TileRef& t) {
      return !takes.Takes(t.zoom - 1, t.column, t.row);
    });
    outside = tiles.tiles.end() - end;
    tiles.tiles.erase(end, tiles.tiles.end());
  }

  // One format per MBTiles file: the kind asked for, else the one most tiles have.
  const std::int64_t jpeg =
      std::count_if(tiles.tiles.begin(), tiles.tiles.end(),
                    [](const TileRef& t) { return t.format == core::TileFormat::kJpeg; });
  const std::int64_t png = static_cast<std::int64_t>(tiles.tiles.size()) - jpeg;
  core::TileFormat format = jpeg >= png ? core::TileFormat::kJpeg : core::TileFormat::kPng;
  if (a.kind == "satellite") format = core::TileFormat::kJpeg;
  if (a.kind == "map") format = core::TileFormat::kPng;
  const std::int64_t other = format == core::TileFormat::kJpeg ? png : jpeg;
  if (other > 0) {
    std::printf("left out: %lld tiles of the other kind (%s); --kind picks the kind\n",
                static_cast<long long>(other), format == core::TileFormat::kJpeg ? "PNG" : "JPEG");
  }

  std::unique_ptr<MbtilesWriter> writer;
  const std::string out = a.xyz.empty() ? a.paths.back() : a.xyz;
  if (a.xyz.empty()) {
    if (!a.force && platform::FileExists(out))
      throw Failure(out + ": exists (--force replaces it)");
    writer = std::make_unique<MbtilesWriter>(out);
  }
  core::TileSetExtent extent;
  std::int32_t min_zoom = INT32_MAX, max_zoom = 0;
  std::int64_t written = 0;
  TileFiles files(a.force);
  std::vector<std::byte> bytes;
  for (const TileRef& t : tiles.tiles) {
    if (t.format != format) continue;
    if (!ReadTileRef(t, cache ? &*cache : nullptr, bytes)) {
      throw Failure(t.Label() + ": cannot be read");
    }
    const std::int32_t web_zoom = t.zoom - 1;
    if (writer) {
      const std::int32_t tms_row = core::TilesPerSide(t.zoom) - 1 - t.row;
      writer->AddTile(web_zoom, t.column, tms_row, bytes);
    } else {
      const std::string folder =
          core::JoinPath(core::JoinPath(out, core::Decimal(web_zoom)), core::Decimal(t.column));
      const std::string path = core::JoinPath(folder, core::Decimal(t.row)) +
                               std::string(core::ExtensionOfFormat(format));
      if (!files.Write(folder, path, bytes)) continue;
    }
    ++written;
    extent.Add({web_zoom, t.column, t.row});
    min_zoom = std::min(min_zoom, web_zoom);
    max_zoom = std::max(max_zoom, web_zoom);
  }
  if (writer) {
    std::string name = a.name;
    if (name.empty()) {
      const std::string& source = from_store ? a.store : a.paths[0];
      name = source.substr(source.find_last_of('/') + 1);
    }
    writer->SetMetadata("name", name);
    writer->SetMetadata("format", format == core::TileFormat::kJpeg ? "jpg" : "png");
    writer->SetMetadata("type", "baselayer");
    writer->SetMetadata("version", "1.0");
    writer->SetMetadata("description", "Exported by quilt");
    if (written > 0) {
      // The deepest level's extent, and a view of it: a coarse level present
      // would otherwise make the bounds the world's.
      const core::LngLatBox bounds = extent.Bounds();
      const core::LngLat center = extent.Center();
      writer->SetMetadata("bounds", Degrees(bounds.west) + "," + Degrees(bounds.south) + "," +
                                        Degrees(bounds.east) + "," + Degrees(bounds.north));
      writer->SetMetadata("center", Degrees(center.lng) + "," + Degrees(center.lat) + "," +
                                        core::Decimal(extent.ViewZ()));
      writer->SetMetadata("minzoom", core::Decimal(min_zoom));
      writer->SetMetadata("maxzoom", core::Decimal(max_zoom));
    }
    writer->Commit();
  }
  std::printf("%s: %lld tiles written", out.c_str(), static_cast<long long>(written));
  if (files.kept() > 0) {
    std::printf(", %lld kept as they were", static_cast<long long>(files.kept()));
  }
  if (written > 0) std::printf(", z %d-%d", min_zoom, max_zoom);
  if (outside > 0) std::printf(", %lld outside --region", static_cast<long long>(outside));
  if (unreadable > 0) {
    std::printf(", %lld entries left out that could not be read",
                static_cast<long long>(unreadable));
  }
  std::printf("\n");
  return unreadable == 0 ? 0 : 1;
}

}  // namespace

void AddExport(CLI::App& app, Action& action) {
  CLI::App* sub = app.add_subcommand(
      "export", "A compact cache or a tile store as an MBTiles file or an XYZ folder tree");
  auto args = std::make_shared<ExportArgs>();
  sub->add_option("paths", args->paths, "CACHE (unless --store) and OUT.mbtiles (unless --xyz)")
      ->expected(0, 2)
      ->type_name("");
  sub->add_option("--store", args->store, "Export this tile store instead of a cache")
      ->type_name("DIR");
  sub->add_option("--xyz", args->xyz, "Write DIR/{z}/{x}/{y}.jpg|png (z from 0) instead of MBTiles")
      ->type_name("DIR");
  sub->add_option("--kind", args->kind, "Tiles of one kind: satellite (JPEG) or map (PNG)")
      ->check(CLI::IsMember({"satellite", "map"}));
  sub->add_option("--name", args->name, "The MBTiles name (default: the source's file name)");
  AddRegionOptions(*sub, args->region,
                   "Only the tiles a GeoJSON, WKT or other vector file's polygons meet");
  sub->add_flag("--force", args->force, "Replace an existing file or tiles");
  sub->callback([&action, args] { action = [args] { return RunExport(*args); }; });
}

}  // namespace quilt::tool
