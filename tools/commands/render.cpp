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
#include "commands/webp_stand_in.h"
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
  // Each term is 0 or 1, so the sum counts the kinds of region given; none and several are both
  // refused.
  if (!a.bbox.empty() + !a.bounds.empty() + !a.tiles.empty() != 1)
    throw UsageError("give one of --bbox, --bounds or --tiles");
  const int z = ParseZ("--zoom", a.zoom, kMaxZ);
  TileRect rect;
  if (!a.tiles.empty()) {
    rect = ParseTiles(a.tiles, z);
  } else {
    // A box across the antimeridian gives more than one rectangle, and one picture holds just one.
    const std::vector<TileRect> rects =
        core::TilesOfBox(!a.bbox.empty() ? ParseBbox(a.bbox) : ParseBounds(a.bounds), z);
    if (rects.size() != 1)
      throw UsageError("--bounds: the region crosses the antimeridian; render each side");
    rect = rects.front();
  }
  // The library counts from 1: z 0, the whole world in one tile, is its zoom 1.
  const int zoom = z + 1;  // the library's
  // Both ends are included, hence the + 1: columns 3 to 5 are three tiles. Widened first, so the
  // arithmetic runs in 64 bits.
  const int64_t width = (int64_t{rect.last_column} - rect.first_column + 1) * core::kTileSizePixels;
  const int64_t height = (int64_t{rect.last_row} - rect.first_row + 1) * core::kTileSizePixels;
  // Refused before any bitmap memory is asked for.
  if (width * height > core::kMaxBitmapPixels)
    throw UsageError("the picture of " + std::to_string(width) + " x " + std::to_string(height) +
                     " pixels is too large");
  // When active, its store takes the place of --store and the cache below gets no path. It has to
  // live past the drawing call, which reads Store().
  const WebpStandIn webp(a.source.cache, a.source.output, rect, zoom);
  Cache cache(webp.Active() ? std::string() : a.source.cache);
  Bitmap bitmap;
  const std::string proxy = ProxyString(a.source.proxy);
  _CreateRectangleBitmap(rect.first_column, rect.first_row, rect.last_column, rect.last_row, zoom,
                         cache.get(), webp.Active() ? webp.Store().c_str() : a.source.store.c_str(),
                         a.source.version, bitmap, 0, a.source.download ? 1 : 0, proxy.c_str());
  // The size tells whether the drawing call could make the bitmap, as its result isn't looked at.
  if (bitmap.Width() != width || bitmap.Height() != height)
    throw Failure(a.source.output + ": no memory for a picture of " + std::to_string(width) +
                  " x " + std::to_string(height) + " pixels");
#if QUILT_TOOL_COMPOSER
  // Has to come before Save, which writes the bitmap as it then is.
  if (a.source.transparent)
    SetCoverage(a.source,
                {zoom, int64_t{rect.first_column} * core::kTileSizePixels,
                 int64_t{rect.first_row} * core::kTileSizePixels, width, height},
                bitmap);
#endif
  Save(bitmap, a.source.output, a.source.png_level, a.source.transparent);
  return 0;
}

}  // namespace

void AddRender(CLI::App& app, Action& action) {
  CLI::App* sub =
      app.add_subcommand("render", "Compose a rectangle of satellite tiles of one z into a PNG");
  // The options write into these arguments while parsing and the action reads them later, after
  // this function has returned; the callback and the action each hold a share to keep them alive.
  auto args = std::make_shared<RenderArgs>();
  AddSourceOptions(sub, args->source);
  sub->add_option("-z,--zoom", args->zoom, "The web's z, from 0 (one tile for the world)")
      ->required()
      ->type_name("Z");
  sub->add_option("-b,--bbox", args->bbox, "Region: two corners, in degrees")
      ->delimiter(',')
      ->expected(4)
      ->type_name("LAT1,LON1,LAT2,LON2");
  sub->add_option("--bounds", args->bounds, "Region in degrees")
      ->delimiter(',')
      ->expected(4)
      ->type_name("W,S,E,N");
  sub->add_option("-t,--tiles", args->tiles, "Region: the tiles X1..X2, Y1..Y2")
      ->delimiter(',')
      ->expected(4)
      ->type_name("X1,Y1,X2,Y2");
  // Parsing only picks the action; the caller runs it afterwards.
  sub->callback([&action, args] { action = [args] { return RunRender(*args); }; });
}

}  // namespace quilt::tool
