// quilt import: the tiles of an MBTiles file into a tile store.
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
#include "mbtiles/mbtiles.h"
#include "platform/file.h"

namespace quilt::tool {
namespace {

struct ImportArgs {
  std::string mbtiles;
  std::string store;
  bool force = false;
};

int RunImport(const ImportArgs& a) {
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
    // The web's z 0 is Quilt's zoom level 1.
    if (t.web_zoom < 0 || t.web_zoom >= core::kMaxTileZoom) {
      return leave_out(t, "z outside 0-26");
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
  CLI::App* sub =
      app.add_subcommand("import", "Write the tiles of an MBTiles file into a tile store");
  auto args = std::make_shared<ImportArgs>();
  sub->add_option("mbtiles", args->mbtiles, "MBTiles file")->required();
  sub->add_option("store", args->store, "Tile store root")->required();
  sub->add_flag("--force", args->force, "Replace tiles the store already has");
  sub->callback([&action, args] { action = [args] { return RunImport(*args); }; });
}

}  // namespace quilt::tool
