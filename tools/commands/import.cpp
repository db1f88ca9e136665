// quilt import: the tiles of an MBTiles file, or of an XYZ or TMS folder
// tree (what `export --xyz` writes), into a tile store of Quilt's layout.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "cli/files.h"
#include "cli/store_layout.h"
#include "commands/commands.h"
#include "core/limits.h"
#include "core/tile_format.h"
#include "core/tile_name.h"
#include "core/tile_store.h"
#include "mbtiles/mbtiles.h"
#include "mbtiles/tile_sources.h"
#include "platform/file.h"

namespace quilt::tool {
namespace {

struct ImportArgs {
  std::vector<std::string> paths;  // [MBTILES] STORE
  std::string xyz;
  std::string layout;
  bool force = false;
};

// The tiles of an XYZ or TMS tree, each under the extension of its bytes.
int ImportTree(const ImportArgs& a, const std::string& store) {
  if (!platform::DirectoryExists(a.xyz)) throw Failure(a.xyz + ": no such folder");
  const core::StoreLayout layout = ReadLayout(a.xyz, a.layout, core::StoreLayout::kXyz);
  if (layout == core::StoreLayout::kQuilt)
    throw Failure(a.xyz + ": a store of Quilt's layout, not an XYZ tree (--layout names one)");
  TileList tiles = StoreTiles(a.xyz, layout);
  tiles.met.RefuseWithoutTiles(a.xyz, layout);
  TileFiles files(a.force);
  std::vector<std::byte> bytes;
  for (const TileRef& t : tiles.tiles) {
    const std::string_view extension = core::ExtensionInLayout(core::StoreLayout::kQuilt, t.format);
    if (extension.empty()) {
      tiles.left_out.push_back(t.path + ": " + std::string(core::FormatWord(t.format)) +
                               "; a Quilt store holds JPEG and PNG tiles");
      continue;
    }
    if (!ReadTileRef(t, nullptr, bytes)) {
      tiles.left_out.push_back(t.path + ": cannot be read");
      continue;
    }
    const core::TileIndex tile{t.column, t.row, t.zoom};
    files.Write(core::TileFolder(core::StoreLayout::kQuilt, store, tile),
                core::TilePath(core::StoreLayout::kQuilt, store, tile, extension), bytes);
  }
  for (const std::string& note : tiles.left_out) std::printf("left out: %s\n", note.c_str());
  return files.Report(store, static_cast<std::int64_t>(tiles.left_out.size()));
}

int RunImport(const ImportArgs& a) {
  if (a.paths.size() != (a.xyz.empty() ? 2u : 1u))
    throw UsageError("import takes MBTILES STORE, or --xyz DIR STORE");
  const std::string& store = a.paths.back();
  if (platform::FileExists(store)) throw Failure(store + ": is a file, not a tile store");
  if (!a.xyz.empty()) return ImportTree(a, store);
  MbtilesReader reader(a.paths[0]);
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
    const std::string_view extension =
        core::ExtensionInLayout(core::StoreLayout::kQuilt, core::FormatOfTile(t.bytes));
    if (extension.empty()) return leave_out(t, "neither JPEG nor PNG");
    const auto row = static_cast<std::int32_t>(side - 1 - t.tms_row);
    const std::string name = core::BlockName(static_cast<std::int32_t>(t.column), row, zoom);
    files.Write(core::ZoomFolder(store, zoom), core::TilePath(store, zoom, name, extension),
                t.bytes);
  });
  return files.Report(store, left_out);
}

}  // namespace

void AddImport(CLI::App& app, Action& action) {
  CLI::App* sub = app.add_subcommand(
      "import", "Write the tiles of an MBTiles file or an XYZ folder tree into a tile store");
  auto args = std::make_shared<ImportArgs>();
  sub->add_option("paths", args->paths, "MBTILES (unless --xyz) and the tile store root")
      ->expected(1, 2)
      ->required()
      ->type_name("");
  sub->add_option("--xyz", args->xyz, "Import the folder tree DIR/{z}/{x}/{y}.jpg|png instead")
      ->type_name("DIR");
  AddLayoutOption(*sub, args->layout, "The --xyz tree's layout (default: what its folders show)");
  sub->add_flag("--force", args->force, "Replace tiles the store already has");
  sub->callback([&action, args] { action = [args] { return RunImport(*args); }; });
}

}  // namespace quilt::tool
