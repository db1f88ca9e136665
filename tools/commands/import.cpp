// quilt import: the tiles of an MBTiles file, a PMTiles archive, or an XYZ or
// TMS folder tree (what `export --xyz` writes), into a tile store of Quilt's
// layout, or of an XYZ or TMS one (which hold WebP tiles too).
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cli/errors.h"
#include "cli/files.h"
#include "cli/store_layout.h"
#include "commands/commands.h"
#include "core/limits.h"
#include "core/text.h"
#include "core/tile_format.h"
#include "core/tile_name.h"
#include "core/tile_store.h"
#include "core/web_numbering.h"
#include "mbtiles/mbtiles.h"
#include "mbtiles/tile_row.h"
#include "mbtiles/tile_sources.h"
#include "platform/file.h"
#include "pmtiles/archive.h"

namespace quilt::tool {
namespace {

struct ImportArgs {
  std::vector<std::string> paths;  // [MBTILES or PMTILES] STORE
  std::string xyz;
  std::string layout;
  std::string store_layout;
  bool force = false;
  // A run of repeats costs the archive a few bytes and the store a file per
  // tile: a hostile archive of a few hundred bytes can ask for billions.
  std::uint64_t max_tiles = 10'000'000;
};

// Every tile of every run; the web's z 0..26 is Quilt's zoom level 1..27.
int ImportPmtiles(const ImportArgs& a, const std::string& path, const std::string& store,
                  core::StoreLayout layout) {
  const pmtiles::Archive archive = pmtiles::Archive::OpenFile(path);
  const pmtiles::Compression compression = archive.header().tile_compression;
  if (compression != pmtiles::Compression::kNone && compression != pmtiles::Compression::kUnknown) {
    throw Failure(path + ": tiles compressed with " +
                  std::string(pmtiles::CompressionName(compression)) +
                  "; only archives of plain tiles import");
  }
  // The first tile id of z 27, one deeper than Quilt's deepest zoom level (27 = z 26).
  const std::uint64_t past_deepest = pmtiles::FirstIdOfZoom(core::kMaxTileZoom);
  std::uint64_t addressed = 0;
  archive.ForEachEntry([&](const pmtiles::Entry& e) {
    addressed += e.run_length;
    return addressed <= a.max_tiles;
  });
  if (addressed > a.max_tiles) {
    throw Failure(path + ": addresses more than " + core::Decimal(a.max_tiles) +
                  " tiles (--max-tiles allows more)");
  }
  TileFiles files(a.force);
  std::int64_t left_out = 0;
  archive.ForEachEntry([&](const pmtiles::Entry& e) {
    if (e.length > core::kMaxDownloadBytes) {
      // The fetch's cap on a tile, as for MBTiles rows.
      left_out += e.run_length;
      std::printf("left out: %llu tiles from tile id %llu on: %u bytes, more than a tile may be\n",
                  static_cast<unsigned long long>(e.run_length),
                  static_cast<unsigned long long>(e.tile_id), e.length);
      return true;
    }
    const std::vector<std::byte> bytes = archive.ReadTile(e);
    const core::TileFormat format = core::FormatOfTile(bytes);
    const std::string_view extension = core::ExtensionInLayout(layout, format);
    const std::uint64_t deeper = e.tile_id >= past_deepest ? e.run_length
                                 : e.run_length > past_deepest - e.tile_id
                                     ? e.run_length - (past_deepest - e.tile_id)
                                     : 0;
    if (deeper > 0) {
      left_out += static_cast<std::int64_t>(deeper);
      std::printf("left out: %llu tiles from tile id %llu on: z outside 0-26\n",
                  static_cast<unsigned long long>(deeper),
                  static_cast<unsigned long long>(e.tile_id + (e.run_length - deeper)));
    }
    for (std::uint64_t id = e.tile_id; id < e.tile_id + (e.run_length - deeper); ++id) {
      const pmtiles::Zxy web = *pmtiles::TileOfId(id);
      if (extension.empty()) {
        ++left_out;
        std::printf("left out: z %u, x %llu, y %llu: neither JPEG nor PNG%s\n", web.z,
                    static_cast<unsigned long long>(web.x), static_cast<unsigned long long>(web.y),
                    format == core::TileFormat::kWebp ? " (WebP goes to --store-layout xyz)" : "");
        continue;
      }
      const core::TileIndex tile =
          *core::FromWeb({static_cast<std::int32_t>(web.z), static_cast<std::int64_t>(web.x),
                          static_cast<std::int64_t>(web.y)});
      files.Write(core::TileFolder(layout, store, tile),
                  core::TilePath(layout, store, tile, extension), bytes);
    }
    return true;
  });
  return files.Report(store, left_out);
}

// The tiles of an XYZ or TMS tree, each under the extension of its bytes.
int ImportTree(const ImportArgs& a, const std::string& store, core::StoreLayout into) {
  if (!platform::DirectoryExists(a.xyz)) throw Failure(a.xyz + ": no such folder");
  const core::StoreLayout layout = ReadLayout(a.xyz, a.layout, core::StoreLayout::kXyz);
  if (layout == core::StoreLayout::kQuilt)
    throw Failure(a.xyz + ": a store of Quilt's layout, not an XYZ tree (--layout names one)");
  TileList tiles = StoreTiles(a.xyz, layout);
  tiles.met.RefuseWithoutTiles(a.xyz, layout);
  TileFiles files(a.force);
  std::vector<std::byte> bytes;
  for (const TileRef& t : tiles.tiles) {
    const std::string_view extension = core::ExtensionInLayout(into, t.format);
    if (extension.empty()) {
      tiles.left_out.push_back(t.path + ": " + std::string(core::FormatWord(t.format)) +
                               "; a Quilt store holds JPEG and PNG tiles (--store-layout xyz "
                               "holds WebP)");
      continue;
    }
    if (!ReadTileRef(t, nullptr, bytes)) {
      tiles.left_out.push_back(t.path + ": cannot be read");
      continue;
    }
    const core::TileIndex tile{t.column, t.row, t.zoom};
    files.Write(core::TileFolder(into, store, tile), core::TilePath(into, store, tile, extension),
                bytes);
  }
  for (const std::string& note : tiles.left_out) std::printf("left out: %s\n", note.c_str());
  return files.Report(store, static_cast<std::int64_t>(tiles.left_out.size()));
}

int RunImport(const ImportArgs& a) {
  if (a.paths.size() != (a.xyz.empty() ? 2u : 1u))
    throw UsageError("import takes MBTILES STORE, PMTILES STORE, or --xyz DIR STORE");
  const std::string& store = a.paths.back();
  if (platform::FileExists(store)) throw Failure(store + ": is a file, not a tile store");
  const core::StoreLayout layout = NamedLayout(a.store_layout);
  if (!a.xyz.empty()) return ImportTree(a, store, layout);
  if (pmtiles::IsPmtilesPath(a.paths[0])) return ImportPmtiles(a, a.paths[0], store, layout);
  MbtilesReader reader(a.paths[0]);
  TileFiles files(a.force);
  std::int64_t left_out = 0;
  const auto leave_out = [&](const MbtilesRow& r, const std::string& reason) {
    ++left_out;
    std::printf("left out: %s: %s\n", RowLabel(r).c_str(), reason.c_str());
  };
  // One row per tile: a second one (of either kind) would leave the store
  // with both a .jpg and a .png of one name, or the later row's bytes.
  std::unordered_set<std::uint64_t> imported;
  reader.ForEachTile(core::kMaxDownloadBytes, [&](const MbtilesRow& r) {
    const RowCheck check = CheckMbtilesRow(r);
    if (!check.tile) return leave_out(r, check.refusal);
    const RowTile& t = *check.tile;
    const core::TileIndex tile{t.column, t.row, t.zoom};
    // Columns and rows of zoom levels to 27 fit 26 bits.
    const std::uint64_t key =
        (std::uint64_t(t.zoom) << 52) | (std::uint64_t(t.column) << 26) | std::uint64_t(t.row);
    if (!imported.insert(key).second) return leave_out(r, "a second row for this tile");
    const std::string_view extension = core::ExtensionInLayout(layout, t.format);
    if (extension.empty())
      return leave_out(r, t.format == core::TileFormat::kWebp
                              ? "neither JPEG nor PNG (WebP goes to --store-layout xyz)"
                              : "neither JPEG nor PNG");
    const std::string folder = core::TileFolder(layout, store, tile);
    // In a folder this run made, another format of the tile can only be
    // this run's, which `imported` has ruled out.
    const bool fresh = files.Prepare(folder);
    // The same tile in another format the layout holds.
    std::vector<std::string> others;
    for (const core::TileFormat f :
         {core::TileFormat::kJpeg, core::TileFormat::kPng, core::TileFormat::kWebp}) {
      const std::string_view other = core::ExtensionInLayout(layout, f);
      if (fresh || f == t.format || other.empty()) continue;
      others.push_back(core::TilePath(layout, store, tile, other));
      if (!a.force && platform::FileExists(others.back()))
        return leave_out(r, "the store has this tile as " + std::string(other.substr(1)));
    }
    files.Write(folder, core::TilePath(layout, store, tile, extension), r.data);
    // Replaced by another format: the old one goes, so one remains.
    if (a.force)
      for (const std::string& path : others) platform::RemoveFile(path);
  });
  return files.Report(store, left_out);
}

}  // namespace

void AddImport(CLI::App& app, Action& action) {
  CLI::App* sub = app.add_subcommand(
      "import",
      "Write the tiles of an MBTiles file, a PMTiles archive or an XYZ folder tree into a tile "
      "store");
  auto args = std::make_shared<ImportArgs>();
  sub->add_option("paths", args->paths,
                  "MBTILES or PMTILES (*.pmtiles) (unless --xyz) and the tile store root")
      ->expected(1, 2)
      ->required()
      ->type_name("");
  sub->add_option("--xyz", args->xyz, "Import the folder tree DIR/{z}/{x}/{y}.jpg|png instead")
      ->type_name("DIR");
  AddLayoutOption(*sub, args->layout, "The --xyz tree's layout (default: what its folders show)");
  sub->add_option("--store-layout", args->store_layout,
                  "The STORE's layout: quilt (default), or xyz or tms, which hold WebP tiles too")
      ->check(CLI::IsMember({"quilt", "xyz", "tms"}))
      ->type_name("LAYOUT");
  sub->add_flag("--force", args->force, "Replace tiles the store already has (in either kind)");
  sub->add_option("--max-tiles", args->max_tiles,
                  "Refuse a PMTiles archive that addresses more tiles than this")
      ->capture_default_str();
  sub->callback([&action, args] { action = [args] { return RunImport(*args); }; });
}

}  // namespace quilt::tool
