// quilt info, quilt geo.
#include <cstdio>
#include <memory>
#include <string>

#include "quilt/quilt.h"
#include "quilt/quilt_config.h"
#include "support.h"

namespace quilt::tool {

// Parsing only stores the work in `action`; nothing is printed until that is run. The callback
// holds `action` by reference, so it must outlive the parse.
void AddInfo(CLI::App& app, Action& action) {
  CLI::App* sub = app.add_subcommand("info", "Print the library's banner and build settings");
  sub->callback([&action] {
    action = [] {
      char banner[64] = {};
      _quiltdllinfo(banner);
      std::printf("%s\n", banner);
      std::printf("version %s\n", QUILT_VERSION);
      const char* satellite[] = {QUILT_SATELLITE_SERVER_0, QUILT_SATELLITE_SERVER_1,
                                 QUILT_SATELLITE_SERVER_2, QUILT_SATELLITE_SERVER_3};
      const char* map[] = {QUILT_MAP_SERVER_0, QUILT_MAP_SERVER_1, QUILT_MAP_SERVER_2,
                           QUILT_MAP_SERVER_3};
      for (int i = 0; i < 4; ++i) std::printf("satellite server %d  %s/kh\n", i, satellite[i]);
      for (int i = 0; i < 4; ++i) std::printf("map server %d        %s/mt\n", i, map[i]);
      return 0;
    };
  });
}

namespace {

// Shared by the three geo subcommands: first and second are a pixel's x and y for one, a tile's
// column and row for another.
struct GeoArgs {
  int zoom = 1;
  double latitude = 0, longitude = 0;
  int32_t first = 0, second = 0;
};

// The option writes straight into args.zoom during parsing, so `args` must still exist then. Both
// ends of the range are allowed, and the upper one depends on the subcommand.
void ZoomOption(CLI::App* sub, GeoArgs& args, int max_zoom) {
  sub->add_option("-z,--zoom", args.zoom, "Zoom level")->required()->check(CLI::Range(1, max_zoom));
}

int PrintPoint(const GeoArgs& a) {
  // Narrowed once, so the pixel and the resolution are computed from the same float values.
  const auto latitude = static_cast<float>(a.latitude);
  const auto longitude = static_cast<float>(a.longitude);
  int32_t x = 0, y = 0, column = 0, row = 0, ox = 0, oy = 0;
  // The order matters: the pixel found here is split into tile and offset by the next call, and
  // that tile then gives the name.
  _GetBitmapCoord(&x, &y, latitude, longitude, a.zoom);
  _GetBlockNum(&column, &row, &ox, &oy, x, y, a.zoom);
  char name[32] = {};
  _GetBlockName(column, row, a.zoom, name);
  std::printf("pixel       %d %d\n", x, y);
  std::printf("tile        %d %d\n", column, row);
  std::printf("offset      %d %d\n", ox, oy);
  std::printf("tile name   %s\n", name);
  std::printf("resolution  %d cm/pixel\n", _GetDiscret(latitude, longitude, a.zoom));
  return 0;
}

}  // namespace

// Registers three subcommands that fill one GeoArgs and leave a function in `action` for later.
void AddGeo(CLI::App& app, Action& action) {
  CLI::App* geo = app.add_subcommand("geo", "Convert between angles, pixels and tiles");
  // Exactly one subcommand must be given, so a bare "geo" is a usage error and two can't both
  // write the shared arguments.
  geo->require_subcommand(1);
  // The options keep references into this object after the function returns. The callbacks hold
  // shared copies, which keep it alive through parsing, and the stored action holds another for
  // its run.
  auto args = std::make_shared<GeoArgs>();

  CLI::App* point = geo->add_subcommand(
      "point", "Latitude and longitude to pixel, tile, offset, tile name and ground resolution");
  point->add_option("latitude", args->latitude, "Degrees, north positive")
      ->required()
      ->check(CLI::Range(-90.0, 90.0));
  point->add_option("longitude", args->longitude, "Degrees, east positive")
      ->required()
      ->check(CLI::Range(-180.0, 180.0));
  ZoomOption(point, *args, core::kMaxPixelZoom);
  point->callback([&action, args] { action = [args] { return PrintPoint(*args); }; });

  CLI::App* pixel = geo->add_subcommand("pixel", "Global pixel to latitude and longitude");
  pixel->add_option("x", args->first, "Global pixel x (east)")->required();
  pixel->add_option("y", args->second, "Global pixel y (south)")->required();
  ZoomOption(pixel, *args, core::kMaxPixelZoom);
  // The inverse direction of "point": the numbers are read when the action runs, after parsing has
  // filled them.
  pixel->callback([&action, args] {
    action = [args] {
      float latitude = 0, longitude = 0;
      _GetAngleCoord(&latitude, &longitude, args->first, args->second, args->zoom);
      std::printf("latitude    %.7f\nlongitude   %.7f\n", latitude, longitude);
      return 0;
    };
  });

  CLI::App* tile = geo->add_subcommand("tile", "Tile (column, row) to its tile name");
  tile->add_option("column", args->first, "Tile column")->required();
  tile->add_option("row", args->second, "Tile row")->required();
  // Tile names have their own zoom limit, apart from the pixel limit used by the other two.
  ZoomOption(tile, *args, core::kMaxTileZoom);
  tile->callback([&action, args] {
    action = [args] {
      char name[32] = {};
      _GetBlockName(args->first, args->second, args->zoom, name);
      std::printf("%s\n", name);
      return 0;
    };
  });
}

}  // namespace quilt::tool
