// quilt import: the tiles of an MBTiles file or a PMTiles archive into a tile store.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "cli/errors.h"
#include "cli/files.h"
#include "commands/commands.h"
#include "core/limits.h"
#include "core/text.h"
#include "core/tile_format.h"
#include "core/tile_name.h"
#include "core/tile_store.h"
#include "core/web_numbering.h"
#include "mbtiles/mbtiles.h"
#include "mbtiles/tile_row.h"
#include "platform/file.h"
#include "pmtiles/archive.h"

namespace quilt::tool {
namespace {

struct ImportArgs {
  std::string mbtiles;
  std::string store;
  bool force = false;
  // A run of repeats costs the archive a few bytes and the store a file per
  // tile: a hostile archive of a few hundred bytes can ask for billions.
  std::uint64_t max_tiles = 10'000'000;
};

// Every tile of every run; the web's z 0..26 is Quilt's zoom level 1..27.
int ImportPmtiles(const ImportArgs& a) {
  const pmtiles::Archive archive = pmtiles::Archive::OpenFile(a.mbtiles);
  if (platform::FileExists(a.store)) throw Failure(a.store + ": is a file, not a tile store");
  const pmtiles::Compression compression = archive.header().tile_compression;
  if (compression != pmtiles::Compression::kNone && compression != pmtiles::Compression::kUnknown) {
    throw Failure(a.mbtiles + ": tiles compressed with " +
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
    throw Failure(a.mbtiles + ": addresses more than " + core::Decimal(a.max_tiles) +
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
    const std::string_view extension = core::ExtensionOfFormat(core::FormatOfTile(bytes));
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
        std::printf("left out: z %u, x %llu, y %llu: neither JPEG nor PNG\n", web.z,
                    static_cast<unsigned long long>(web.x), static_cast<unsigned long long>(web.y));
        continue;
      }
      const core::TileIndex tile =
          *core::FromWeb({static_cast<std::int32_t>(web.z), static_cast<std::int64_t>(web.x),
                          static_cast<std::int64_t>(web.y)});
      const std::string name = core::BlockName(tile.column, tile.row, tile.zoom);
      files.Write(core::ZoomFolder(a.store, tile.zoom),
                  core::TilePath(a.store, tile.zoom, name, extension), bytes);
    }
    return true;
  });
  return files.Report(a.store, left_out);
}

int RunImport(const ImportArgs& a) {
  if (pmtiles::IsPmtilesPath(a.mbtiles)) return ImportPmtiles(a);
  MbtilesReader reader(a.mbtiles);
  if (platform::FileExists(a.store)) throw Failure(a.store + ": is a file, not a tile store");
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
    const std::string name = core::BlockName(t.column, t.row, t.zoom);
    // Columns and rows of zoom levels to 27 fit 26 bits.
    const std::uint64_t key =
        (std::uint64_t(t.zoom) << 52) | (std::uint64_t(t.column) << 26) | std::uint64_t(t.row);
    if (!imported.insert(key).second) return leave_out(r, "a second row for this tile");
    const std::string_view extension = core::ExtensionOfFormat(t.format);
    const std::string_view other = t.format == core::TileFormat::kJpeg
                                       ? core::ExtensionOfFormat(core::TileFormat::kPng)
                                       : core::ExtensionOfFormat(core::TileFormat::kJpeg);
    const std::string other_path = core::TilePath(a.store, t.zoom, name, other);
    if (!a.force && platform::FileExists(other_path)) {
      return leave_out(r, "the store has this tile as " + std::string(other.substr(1)));
    }
    files.Write(core::ZoomFolder(a.store, t.zoom), core::TilePath(a.store, t.zoom, name, extension),
                r.data);
    // Replaced by the other kind: the old one goes, so one kind remains.
    if (a.force) platform::RemoveFile(other_path);
  });
  return files.Report(a.store, left_out);
}

}  // namespace

void AddImport(CLI::App& app, Action& action) {
  CLI::App* sub = app.add_subcommand(
      "import", "Write the tiles of an MBTiles file or a PMTiles archive into a tile store");
  auto args = std::make_shared<ImportArgs>();
  sub->add_option("mbtiles", args->mbtiles, "MBTiles file, or PMTiles archive (*.pmtiles)")
      ->required();
  sub->add_option("store", args->store, "Tile store root")->required();
  sub->add_flag("--force", args->force, "Replace tiles the store already has (in either kind)");
  sub->add_option("--max-tiles", args->max_tiles,
                  "Refuse a PMTiles archive that addresses more tiles than this")
      ->capture_default_str();
  sub->callback([&action, args] { action = [args] { return RunImport(*args); }; });
}

}  // namespace quilt::tool
