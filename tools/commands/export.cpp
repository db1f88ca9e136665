// quilt export: a compact cache or a tile store as an MBTiles 1.3 file, a
// PMTiles v3 archive or an XYZ folder tree ({z}/{x}/{y}.jpg|png|webp, in the
// web's zoom numbering).
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cachefile/cache_file.h"
#include "cli/arguments.h"
#include "cli/errors.h"
#include "cli/files.h"
#include "cli/json.h"
#include "cli/store_layout.h"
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
#include "pmtiles/codec.h"
#include "pmtiles/writer.h"
#include "quilt/quilt.h"
#include "region/region_tiles.h"

namespace quilt::tool {
namespace {

// Filled by the parser through the options of AddExport, then read by RunExport. The option checks
// cover single values; which of the fields may go together is settled at the start of RunExport.
struct ExportArgs {
  // The first is the cache only when store is empty, and the last is the output only when xyz is
  // empty. With --store a lone path is therefore the output, and with --xyz a lone path is the
  // cache.
  std::vector<std::string> paths;  // [CACHE] [OUT.mbtiles]
  std::string store;
  std::string xyz;
  // Empty, "satellite" or "map": the option's check lets nothing else through, so code that finds
  // it set and not "satellite" may take it for "map".
  std::string kind;
  std::string layout;
  std::string name;
  std::string attribution;
  RegionArgs region;
  bool force = false;
  bool dedup = false;
};

// Six decimals at a fixed point, so 12.5 becomes "12.500000". The longest longitude,
// "-180.000000", takes 11 characters and fits the buffer easily.
std::string Degrees(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// The last component of the source's path: "maps/city.dat" gives "city.dat". Without a slash
// find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole string. One of store
// and paths[0] must be there, as RunExport checks first.
std::string SourceName(const ExportArgs& a) {
  const std::string& source = !a.store.empty() ? a.store : a.paths[0];
  return source.substr(source.find_last_of('/') + 1);
}

// One tile type per archive, in tile-id order, told by the tiles' bytes.
int ExportPmtiles(const ExportArgs& a, const TileList& tiles, const CacheFile* cache) {
  // The output is the last path whether or not a cache stands before it.
  const std::string& out = a.paths.back();
  if (platform::DirectoryExists(out)) throw Failure(out + ": is a folder");
  if (!a.force && platform::FileExists(out)) throw Failure(out + ": exists (--force replaces it)");
  std::map<core::TileFormat, std::int64_t> counts;
  for (const TileRef& t : tiles.tiles) ++counts[t.format];
  std::optional<core::TileFormat> format;
  if (a.kind == "satellite") format = core::TileFormat::kJpeg;
  if (a.kind == "map") format = core::TileFormat::kPng;
  // Mixed tiles without --kind are refused here, while the MBTiles branch of RunExport settles the
  // same case by majority.
  if (!format && counts.size() > 1) {
    std::string held;
    for (const auto& [f, n] : counts)
      held +=
          (held.empty() ? "" : " and ") + core::Decimal(n) + " " + std::string(core::FormatWord(f));
    throw Failure(SourceName(a) + ": holds " + held +
                  " tiles, and a PMTiles archive holds one kind: --kind satellite or "
                  "--kind map picks one");
  }
  // At most one format is left at this point, so the first key is the only one. An empty list
  // still needs a type for the header and gets PNG.
  if (!format) format = counts.empty() ? core::TileFormat::kPng : counts.begin()->first;
  const pmtiles::TileType type = *format == core::TileFormat::kJpeg   ? pmtiles::TileType::kJpeg
                                 : *format == core::TileFormat::kWebp ? pmtiles::TileType::kWebp
                                                                      : pmtiles::TileType::kPng;
  // The lookup is guarded by count, since --kind may name a format no tile has. With 10 JPEG and 3
  // PNG tiles, --kind satellite gives 13 - 10 = 3 left out; with PNG tiles alone, all of them are.
  const std::int64_t other =
      static_cast<std::int64_t>(tiles.tiles.size()) - (counts.count(*format) ? counts[*format] : 0);
  if (other > 0) {
    std::printf("left out: %lld tiles of the other kind\n", static_cast<long long>(other));
  }

  // The pointers lead into tiles.tiles, so that vector must not change while this list is in use.
  std::vector<std::pair<std::uint64_t, const TileRef*>> order;
  for (const TileRef& t : tiles.tiles) {
    if (t.format != *format) continue;
    // Quilt's zoom counts from 1 and the archive's from 0, hence the - 1: zoom 1 is z 0, the
    // single tile of the world.
    const auto id =
        pmtiles::TileId({static_cast<std::uint32_t>(t.zoom - 1),
                         static_cast<std::uint64_t>(t.column), static_cast<std::uint64_t>(t.row)});
    order.emplace_back(*id, &t);
  }
  // Tiles reach the writer in ascending id order. The sort is stable so that, of several files
  // with one id, the one listed first stays in front.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });

  pmtiles::ArchiveWriter writer(out);
  core::TileSetExtent extent;
  // These starting values are the wrong way round on purpose: min_zoom <= max_zoom holds only once
  // a tile has been written, and the code below uses that as its test.
  std::int32_t min_zoom = INT32_MAX, max_zoom = 0;
  std::vector<std::byte> bytes;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const TileRef& t = *order[i].second;
    // Sorting has put equal ids side by side, so a look at the previous one finds each repeat. Of
    // three files with the same id, the second and third are dropped.
    if (i > 0 && order[i].first == order[i - 1].first) {
      std::printf("left out: %s: a second file of the same tile\n", t.Label().c_str());
      continue;
    }
    if (!ReadTileRef(t, cache, bytes)) throw Failure(t.Label() + ": cannot be read");
    // The listed format only picked the candidates. The bytes just read have the last word, so
    // that no tile contradicts the single type in the header.
    const pmtiles::TileType found = pmtiles::TypeOfTile(bytes);
    if (found != type) {
      std::printf("left out: %s: its bytes are %s, not %s\n", t.Label().c_str(),
                  std::string(pmtiles::TileTypeName(found)).c_str(),
                  std::string(pmtiles::TileTypeName(type)).c_str());
      continue;
    }
    writer.AddTile(order[i].first, bytes);
    // Done after the checks above, so the bounds and zoom range describe the tiles written and not
    // the tiles listed.
    extent.Add({t.zoom - 1, t.column, t.row});
    min_zoom = std::min(min_zoom, t.zoom - 1);
    max_zoom = std::max(max_zoom, t.zoom - 1);
  }

  // The deepest level's extent and a view of it, as for MBTiles.
  const core::LngLatBox bounds = extent.Bounds();
  const core::LngLat center = extent.Center();
  pmtiles::Header fields;
  fields.tile_type = type;
  // Skipped when nothing was written: min_zoom is then still INT32_MAX, which would not fit the
  // header's 8 bits, and there is no extent to describe.
  if (min_zoom <= max_zoom) {
    fields.min_zoom = static_cast<std::uint8_t>(min_zoom);
    fields.center_zoom = static_cast<std::uint8_t>(extent.ViewZ());
    fields.max_zoom = static_cast<std::uint8_t>(max_zoom);
    // The header stores positions as whole numbers of ten-millionths of a degree: 12.5 degrees is
    // 125000000.
    fields.min_lon_e7 = pmtiles::E7(bounds.west);
    fields.min_lat_e7 = pmtiles::E7(bounds.south);
    fields.max_lon_e7 = pmtiles::E7(bounds.east);
    fields.max_lat_e7 = pmtiles::E7(bounds.north);
    fields.center_lon_e7 = pmtiles::E7(center.lng);
    fields.center_lat_e7 = pmtiles::E7(center.lat);
  }
  // The JSON is put together by hand, so text from outside, such as the name and the attribution,
  // must go through JsonString for its quotes and escapes.
  std::string metadata = "{\"name\": " + JsonString(a.name.empty() ? SourceName(a) : a.name) +
                         ", \"format\": " + JsonString(pmtiles::FormatName(type)) +
                         ", \"type\": \"baselayer\", \"version\": \"1.0.0\"" +
                         ", \"description\": \"Exported by quilt\"";
  if (!a.attribution.empty()) metadata += ", \"attribution\": " + JsonString(a.attribution);
  if (min_zoom <= max_zoom) {
    metadata += ", \"bounds\": [" + Degrees(bounds.west) + ", " + Degrees(bounds.south) + ", " +
                Degrees(bounds.east) + ", " + Degrees(bounds.north) + "], \"center\": [" +
                Degrees(center.lng) + ", " + Degrees(center.lat) + ", " +
                core::Decimal(extent.ViewZ()) + "], \"minzoom\": " + core::Decimal(min_zoom) +
                ", \"maxzoom\": " + core::Decimal(max_zoom);
  }
  metadata += "}";
  // Comes after the last AddTile, because the header fields and metadata depend on which tiles
  // were accepted.
  const pmtiles::ArchiveWriter::Totals totals = writer.Commit(fields, metadata);
  std::printf(
      "%s: %llu tiles written, %llu distinct, %llu bytes saved by storing repeats once, %zu leaf "
      "directories, z %d-%d\n",
      out.c_str(), static_cast<unsigned long long>(totals.addressed),
      static_cast<unsigned long long>(totals.contents),
      static_cast<unsigned long long>(totals.bytes_saved), totals.leaf_directories, min_zoom,
      max_zoom);
  return 0;
}

// Lists the tiles of the source, cuts the list to the region, then hands it to ExportPmtiles or
// writes MBTiles or XYZ itself. Tiles are read one at a time during writing; a tile that was
// listed but can't be read then ends the run with Failure.
int RunExport(const ExportArgs& a) {
  const bool from_store = !a.store.empty();
  // Counts the output paths. CACHE OUT gives 2 - 1 = 1, and CACHE with --xyz gives 0 + 1 = 1; both
  // pass. With no paths and no store the unsigned subtraction wraps, which is why the next
  // condition tests for empty paths first.
  const std::size_t outputs = a.paths.size() - (from_store ? 0 : 1);
  if ((!from_store && a.paths.empty()) || outputs + (a.xyz.empty() ? 0 : 1) != 1) {
    throw UsageError(
        "export takes CACHE or --store DIR, then exactly one of OUT.mbtiles, OUT.pmtiles and "
        "--xyz DIR");
  }
  if (a.xyz.empty()) RefuseFolder(a.paths.back());
  // Read before the source, so a region that can't be used stops the run before a large cache or
  // store is listed.
  std::optional<RegionCover> region = RegionOf(a.region);
  std::optional<CacheFile> cache;
  TileList tiles;
  if (from_store) {
    const core::StoreLayout layout = ReadLayout(a.store, a.layout);
    tiles = StoreTiles(a.store, layout);
    tiles.met.RefuseWithoutTiles(a.store, layout);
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
    // The cover is moved out of region here, so it must not be used again below; only the count of
    // tiles outside is needed from now on.
    RegionTiles takes(std::move(region->cover), region->buffer);
    // remove_if keeps the order of the tiles that stay and leaves the rest as a tail. With 100
    // tiles of which 40 meet the region, the tail and so outside is 60.
    const auto end = std::remove_if(tiles.tiles.begin(), tiles.tiles.end(), [&](const TileRef& t) {
      return !takes.Takes(t.zoom - 1, t.column, t.row);
    });
    outside = tiles.tiles.end() - end;
    tiles.tiles.erase(end, tiles.tiles.end());
  }
  // The format is told by the output's name. This branch does its own choice of tile type and its
  // own check for an existing file, and returns before the MBTiles and XYZ code.
  if (a.xyz.empty() && pmtiles::IsPmtilesPath(a.paths.back())) {
    const int code = ExportPmtiles(a, tiles, cache ? &*cache : nullptr);
    if (outside > 0)
      std::printf("%lld tiles outside --region left out\n", static_cast<long long>(outside));
    // Reported after the archive has been committed: the file is there, but the exit code says
    // that it lacks entries.
    if (unreadable > 0) {
      std::printf("%lld entries left out that could not be read\n",
                  static_cast<long long>(unreadable));
      return 1;
    }
    return code;
  }

  // One format per MBTiles file: the kind asked for, else the one most
  // tiles have. An XYZ tree holds each tile under its format's extension.
  std::map<core::TileFormat, std::int64_t> counts;
  for (const TileRef& t : tiles.tiles) ++counts[t.format];
  std::optional<core::TileFormat> format;
  if (!a.kind.empty()) {
    format = core::FormatOfKind(a.kind == "satellite" ? core::TileKind::kSatellite
                                                      : core::TileKind::kMap);
  } else if (a.xyz.empty()) {
    // Only a strictly larger count replaces the choice, so a tie goes to the format that comes
    // first in the map's order. With no tiles at all JPEG stands, because the metadata needs some
    // format.
    std::int64_t most = 0;
    format = core::TileFormat::kJpeg;
    for (const auto& [f, n] : counts)
      if (n > most) format = f, most = n;
  }
  for (const auto& [f, n] : counts) {
    // No format is set for an XYZ tree without --kind, so nothing is left out there.
    if (!format || f == *format) continue;
    std::printf("left out: %lld %s tiles: %s %s tiles here (--kind picks the kind)\n",
                static_cast<long long>(n), std::string(core::FormatWord(f)).c_str(),
                a.xyz.empty() ? "an MBTiles file holds one format," : "only",
                std::string(core::FormatWord(*format)).c_str());
  }

  std::unique_ptr<MbtilesWriter> writer;
  const std::string out = a.xyz.empty() ? a.paths.back() : a.xyz;
  if (a.xyz.empty()) {
    // Asked only for a single output file. In an XYZ tree, files takes the --force flag and
    // decides tile by tile.
    if (!a.force && platform::FileExists(out))
      throw Failure(out + ": exists (--force replaces it)");
    writer = std::make_unique<MbtilesWriter>(out, a.dedup);
  }
  core::TileSetExtent extent;
  std::int32_t min_zoom = INT32_MAX, max_zoom = 0;
  std::int64_t written = 0;
  TileFiles files(a.force);
  std::vector<std::byte> bytes;
  for (const TileRef& t : tiles.tiles) {
    if (format && t.format != *format) continue;
    if (!ReadTileRef(t, cache ? &*cache : nullptr, bytes)) {
      throw Failure(t.Label() + ": cannot be read");
    }
    const std::int32_t web_zoom = t.zoom - 1;
    if (writer) {
      // MBTiles counts rows from the south and the list from the north. At web z 2, with four
      // tiles a side, row 0 becomes 3 and row 3 becomes 0.
      const std::int32_t tms_row = core::TilesPerSide(t.zoom) - 1 - t.row;
      writer->AddTile(web_zoom, t.column, tms_row, bytes);
    } else {
      // The path functions take Quilt's own zoom, not web_zoom, unlike the MBTiles writer above.
      const core::TileIndex tile{t.column, t.row, t.zoom};
      const std::string path =
          core::TilePath(core::StoreLayout::kXyz, out, tile, core::ExtensionOfFormat(t.format));
      // A tile that Write did not store is skipped here, so it counts neither as written nor
      // towards the extent and zoom range.
      if (!files.Write(core::TileFolder(core::StoreLayout::kXyz, out, tile), path, bytes)) continue;
    }
    ++written;
    extent.Add({web_zoom, t.column, t.row});
    min_zoom = std::min(min_zoom, web_zoom);
    max_zoom = std::max(max_zoom, web_zoom);
  }
  if (writer) {
    writer->SetMetadata("name", a.name.empty() ? SourceName(a) : a.name);
    // The format's extension without its dot: jpg, png or webp.
    writer->SetMetadata("format", std::string(core::ExtensionOfFormat(*format).substr(1)));
    writer->SetMetadata("type", "baselayer");
    writer->SetMetadata("version", "1.0");
    writer->SetMetadata("description", "Exported by quilt");
    // Without a tile there is no extent, and min_zoom would still be INT32_MAX, so these rows are
    // left out.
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
    // The last step, once all tiles and metadata rows have been added.
    writer->Commit();
  }
  std::printf("%s: %lld tiles written", out.c_str(), static_cast<long long>(written));
  if (files.kept() > 0) {
    std::printf(", %lld kept as they were", static_cast<long long>(files.kept()));
  }
  if (written > 0) std::printf(", z %d-%d", min_zoom, max_zoom);
  if (a.dedup && writer) {
    std::printf(", %llu bytes saved by storing repeats once",
                static_cast<unsigned long long>(writer->bytes_saved()));
  }
  if (outside > 0) std::printf(", %lld outside --region", static_cast<long long>(outside));
  if (unreadable > 0) {
    std::printf(", %lld entries left out that could not be read",
                static_cast<long long>(unreadable));
  }
  std::printf("\n");
  // Entries that could not be read give 1 even though the rest was written. Tiles left out for
  // their format or the region don't count as errors.
  return unreadable == 0 ? 0 : 1;
}

}  // namespace

void AddExport(CLI::App& app, Action& action) {
  CLI::App* sub = app.add_subcommand(
      "export",
      "A compact cache or a tile store as an MBTiles file, a PMTiles archive or an XYZ folder "
      "tree");
  auto args = std::make_shared<ExportArgs>();
  // The parser checks only that there are at most two paths; RunExport works out whether their
  // number fits --store and --xyz.
  sub->add_option("paths", args->paths,
                  "CACHE (unless --store) and OUT.mbtiles or OUT.pmtiles (unless --xyz)")
      ->expected(0, 2)
      ->type_name("");
  sub->add_option("--store", args->store, "Export this tile store instead of a cache")
      ->type_name("DIR");
  sub->add_option("--xyz", args->xyz,
                  "Write DIR/{z}/{x}/{y}.jpg|png|webp (z from 0) instead of MBTiles")
      ->type_name("DIR");
  AddLayoutOption(*sub, args->layout, "The --store's layout (default: what its folders show)");
  sub->add_option("--kind", args->kind, "Tiles of one kind: satellite (JPEG) or map (PNG)")
      ->check(CLI::IsMember({"satellite", "map"}));
  sub->add_option("--name", args->name,
                  "The MBTiles or PMTiles name (default: the source's file name)");
  sub->add_option("--attribution", args->attribution, "The PMTiles attribution text");
  AddRegionOptions(*sub, args->region,
                   "Only the tiles a GeoJSON, WKT or other vector file's polygons meet");
  sub->add_flag("--force", args->force, "Replace an existing file or tiles");
  sub->add_flag("--dedup", args->dedup,
                "MBTiles: tiles equal byte for byte share one image (the images and map "
                "tables, tiles a view); a PMTiles archive always stores repeats once");
  // args is copied into both lambdas, so the parsed values outlive this function. action is taken
  // by reference and must still exist when the command line is parsed.
  sub->callback([&action, args] { action = [args] { return RunExport(*args); }; });
}

}  // namespace quilt::tool
