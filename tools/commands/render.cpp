// quilt render: a rectangle of tiles of one zoom level, to PNG.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/errors.h"
#include "commands/commands.h"
#include "commands/map_source.h"
#include "core/limits.h"
#include "quilt/host.hpp"
#include "quilt/quilt.h"

namespace quilt::tool {
namespace {

struct RenderArgs {
  SourceArgs source;
  std::string zoom;
  std::vector<std::string> bbox;
  std::vector<std::string> bounds;
  std::vector<std::string> tiles;
};

int RunRender(const RenderArgs& a) {
  CheckSource(a.source);
  if (!a.bbox.empty() + !a.bounds.empty() + !a.tiles.empty() != 1)
    throw UsageError("give one of --bbox, --bounds or --tiles");
  // Pixels of zoom levels beyond 23 don't fit 32 bits: deeper renders take --tiles.
  const int zoom = static_cast<int>(ParseInteger(
      "--zoom", a.zoom, 1, a.tiles.empty() ? core::kMaxPixelZoom : core::kMaxTileZoom));
  const TileRect rect = !a.tiles.empty()  ? ParseTiles(a.tiles, zoom)
                        : !a.bbox.empty() ? TilesOf(ParseBbox(a.bbox), zoom)
                                          : TilesOf(ParseBounds(a.bounds), zoom);
  const int64_t width = (int64_t{rect.last_column} - rect.first_column + 1) * core::kTileSizePixels;
  const int64_t height = (int64_t{rect.last_row} - rect.first_row + 1) * core::kTileSizePixels;
  if (width * height > core::kMaxBitmapPixels)
    throw UsageError("the picture of " + std::to_string(width) + " x " + std::to_string(height) +
                     " pixels is too large");
  Cache cache(a.source.cache);
  Bitmap bitmap;
  const std::string proxy = ProxyString(a.source.proxy);
  _CreateRectangleBitmap(rect.first_column, rect.first_row, rect.last_column, rect.last_row, zoom,
                         cache.get(), a.source.store.c_str(), a.source.version, bitmap, 0,
                         a.source.download ? 1 : 0, proxy.c_str());
  if (bitmap.Width() != width || bitmap.Height() != height)
    throw Failure(a.source.output + ": no memory for a picture of " + std::to_string(width) +
                  " x " + std::to_string(height) + " pixels");
  Save(bitmap, a.source.output);
  return 0;
}

}  // namespace

void AddRender(CLI::App& app, Action& action) {
  CLI::App* sub = app.add_subcommand(
      "render", "Compose a rectangle of satellite tiles of one zoom level into a PNG");
  auto args = std::make_shared<RenderArgs>();
  AddSourceOptions(sub, args->source);
  sub->add_option("-z,--zoom", args->zoom, "Zoom level")->required();
  sub->add_option("-b,--bbox", args->bbox, "Region: two corners LAT1,LON1,LAT2,LON2 in degrees")
      ->delimiter(',')
      ->expected(4);
  sub->add_option("--bounds", args->bounds, "Region: WEST,SOUTH,EAST,NORTH in degrees")
      ->delimiter(',')
      ->expected(4);
  sub->add_option("-t,--tiles", args->tiles, "Region: tiles COLUMN1,ROW1,COLUMN2,ROW2")
      ->delimiter(',')
      ->expected(4);
  sub->callback([&action, args] { action = [args] { return RunRender(*args); }; });
}

}  // namespace quilt::tool
