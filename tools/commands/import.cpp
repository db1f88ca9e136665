// quilt import: the tiles of an MBTiles file or a PMTiles archive into a tile store.
#include <cstdio>
#include <memory>
#include <string>

#include "cli/errors.h"
#include "cli/files.h"
#include "commands/commands.h"
#include "core/limits.h"
#include "core/tile_format.h"
#include "core/tile_name.h"
#include "core/tile_store.h"
#include "core/web_numbering.h"
#include "mbtiles/mbtiles.h"
#include "platform/file.h"
#include "pmtiles/archive.h"

namespace quilt::tool {
namespace {

struct ImportArgs {
  std::string mbtiles;
  std::string store;
  bool force = false;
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
  TileFiles files(a.force);
  std::int64_t left_out = 0;
  archive.ForEachEntry([&](const pmtiles::Entry& e) {
    const std::vector<std::byte> bytes = archive.ReadTile(e);
    const std::string_view extension = core::ExtensionOfFormat(core::FormatOfTile(bytes));
    const std::uint64_t deeper = e.tile_id >= past_deepest ? e.run_length
                                 : e.run_length > past_deepest - e.tile_id
                                     ? e.run_length - (past_deepest - e.tile_id)
                                     : 0;
    if (deeper > 0) {
      left_out += static_cast<std::int64_t>(deeper);
      std::printf("left out: %llu tiles from tile id %llu on: zoom level outside 0-26\n",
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
  const auto leave_out = [&](const MbtilesTile& t, const char* reason) {
    ++left_out;
    std::printf("left out: zoom_level %lld, tile_column %lld, tile_row %lld: %s\n",
                static_cast<long long>(t.web_zoom), static_cast<long long>(t.column),
                static_cast<long long>(t.tms_row), reason);
  };
  reader.ForEachTile([&](const MbtilesTile& t) {
    // The web's zoom level 0 is Quilt's 1.
    if (t.web_zoom < 0 || t.web_zoom >= core::kMaxTileZoom) {
      return leave_out(t, "zoom level outside 0-26");
    }
    const auto zoom = static_cast<std::int32_t>(t.web_zoom + 1);
    const std::int64_t side = core::TilesPerSide(zoom);
    if (t.column < 0 || t.column >= side || t.tms_row < 0 || t.tms_row >= side) {
      return leave_out(t, "outside the map");
    }
    const std::string_view extension = core::ExtensionOfFormat(core::FormatOfTile(t.bytes));
    if (extension.empty()) return leave_out(t, "neither JPEG nor PNG");
    const auto row = static_cast<std::int32_t>(side - 1 - t.tms_row);
    const std::string name = core::BlockName(static_cast<std::int32_t>(t.column), row, zoom);
    files.Write(core::ZoomFolder(a.store, zoom), core::TilePath(a.store, zoom, name, extension),
                t.bytes);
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
  sub->add_flag("--force", args->force, "Replace tiles the store already has");
  sub->callback([&action, args] { action = [args] { return RunImport(*args); }; });
}

}  // namespace quilt::tool
