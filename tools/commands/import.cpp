// quilt import: the tiles of an MBTiles file into a tile store.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "cli/errors.h"
#include "cli/files.h"
#include "commands/commands.h"
#include "core/limits.h"
#include "core/tile_format.h"
#include "core/tile_name.h"
#include "core/tile_store.h"
#include "mbtiles/mbtiles.h"
#include "mbtiles/tile_row.h"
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
  CLI::App* sub =
      app.add_subcommand("import", "Write the tiles of an MBTiles file into a tile store");
  auto args = std::make_shared<ImportArgs>();
  sub->add_option("mbtiles", args->mbtiles, "MBTiles file")->required();
  sub->add_option("store", args->store, "Tile store root")->required();
  sub->add_flag("--force", args->force, "Replace tiles the store already has (in either kind)");
  sub->callback([&action, args] { action = [args] { return RunImport(*args); }; });
}

}  // namespace quilt::tool
