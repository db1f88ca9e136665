// quilt geo: the web map's geometry of points, pixels, tiles and names.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/errors.h"
#include "commands/commands.h"
#include "core/limits.h"
#include "core/tile_name.h"
#include "core/web_numbering.h"
#include "quilt/quilt.h"
#include "quilt/quilt_config.h"

namespace quilt::tool {

namespace {

struct GeoArgs {
  std::string zoom;
  std::string first, second;
  std::vector<std::string> bounds, bbox;
  bool json = false;
  bool flag = false;  // --list for tiles, --tms for xyz
};

void ZoomOption(CLI::App* sub, GeoArgs& args) {
  sub->add_option("-z,--zoom", args.zoom, "Zoom level")->required();
}

int Zoom(const GeoArgs& a, int max_zoom) {
  return static_cast<int>(ParseInteger("--zoom", a.zoom, core::kMinZoom, max_zoom));
}

// A tile on the map from the column and row arguments.
core::TileIndex TileArgs(const GeoArgs& a, int max_zoom) {
  const int zoom = Zoom(a, max_zoom);
  const int64_t last = int64_t{core::TilesPerSide(zoom)} - 1;
  return core::TileIndex{static_cast<int32_t>(ParseInteger("column", a.first, 0, last)),
                         static_cast<int32_t>(ParseInteger("row", a.second, 0, last)), zoom};
}

// Every numbering of one tile.
int PrintTile(const core::TileIndex& tile, bool json) {
  const core::WebTile web = core::ToWeb(tile);
  const std::string name = core::BlockName(tile.column, tile.row, tile.zoom);
  const std::string quadkey = core::Quadkey(tile);
  const auto x = static_cast<long long>(web.x), y = static_cast<long long>(web.y);
  const auto tms_y = static_cast<long long>(core::FlipRow(tile));
  if (json) {
    std::printf(
        "{\"zoom\": %d, \"column\": %d, \"row\": %d, \"name\": \"%s\", \"z\": %d, \"x\": %lld, "
        "\"y\": %lld, \"tms_y\": %lld, \"quadkey\": \"%s\"}\n",
        tile.zoom, tile.column, tile.row, name.c_str(), web.z, x, y, tms_y, quadkey.c_str());
    return 0;
  }
  std::printf("zoom        %d\n", tile.zoom);
  std::printf("tile        %d %d\n", tile.column, tile.row);
  std::printf("tile name   %s\n", name.c_str());
  std::printf("xyz         %d/%lld/%lld\n", web.z, x, y);
  std::printf("tms         %d/%lld/%lld\n", web.z, x, tms_y);
  std::printf("quadkey     %s\n", quadkey.c_str());
  return 0;
}

int PrintPoint(const GeoArgs& a) {
  const auto latitude = static_cast<float>(ParseReal("latitude", a.first, -90, 90));
  const auto longitude = static_cast<float>(ParseReal("longitude", a.second, -180, 180));
  const int zoom = Zoom(a, core::kMaxPixelZoom);
  int32_t x = 0, y = 0, column = 0, row = 0, ox = 0, oy = 0;
  _GetBitmapCoord(&x, &y, latitude, longitude, zoom);
  _GetBlockNum(&column, &row, &ox, &oy, x, y, zoom);
  char name[32] = {};
  _GetBlockName(column, row, zoom, name);
  const int32_t resolution = _GetDiscret(latitude, longitude, zoom);
  if (a.json) {
    std::printf(
        "{\"pixel\": [%d, %d], \"tile\": [%d, %d], \"offset\": [%d, %d], \"name\": \"%s\", "
        "\"resolution_cm\": %d}\n",
        x, y, column, row, ox, oy, name, resolution);
    return 0;
  }
  std::printf("pixel       %d %d\n", x, y);
  std::printf("tile        %d %d\n", column, row);
  std::printf("offset      %d %d\n", ox, oy);
  std::printf("tile name   %s\n", name);
  std::printf("resolution  %d cm/pixel\n", resolution);
  return 0;
}

int PrintPixel(const GeoArgs& a) {
  const int zoom = Zoom(a, core::kMaxPixelZoom);
  const int64_t side = int64_t{core::TilesPerSide(zoom)} * core::kTileSizePixels;
  const auto x = static_cast<int32_t>(ParseInteger("x", a.first, 0, side));
  const auto y = static_cast<int32_t>(ParseInteger("y", a.second, 0, side));
  float latitude = 0, longitude = 0;
  _GetAngleCoord(&latitude, &longitude, x, y, zoom);
  if (a.json)
    std::printf("{\"latitude\": %.7f, \"longitude\": %.7f}\n", latitude, longitude);
  else
    std::printf("latitude    %.7f\nlongitude   %.7f\n", latitude, longitude);
  return 0;
}

// The corners of a tile.
int PrintBounds(const GeoArgs& a) {
  const core::TileIndex tile = TileArgs(a, core::kMaxPixelZoom);
  const BoundingBox box =
      BoundsOf(TileRect{tile.column, tile.row, tile.column, tile.row}, tile.zoom);
  if (a.json)
    std::printf("{\"west\": %.7f, \"south\": %.7f, \"east\": %.7f, \"north\": %.7f}\n", box.west,
                box.south, box.east, box.north);
  else
    std::printf("west        %.7f\nsouth       %.7f\neast        %.7f\nnorth       %.7f\n",
                box.west, box.south, box.east, box.north);
  return 0;
}

int PrintTiles(const GeoArgs& a) {
  if (a.bounds.empty() == a.bbox.empty()) throw UsageError("give one of --bounds or --bbox");
  const BoundingBox box = a.bounds.empty() ? ParseBbox(a.bbox) : ParseBounds(a.bounds);
  const int zoom = Zoom(a, core::kMaxPixelZoom);
  const TileRect rect = TilesOf(box, zoom);
  const auto each = [&](auto&& print) {
    for (int64_t row = rect.first_row; row <= rect.last_row; ++row)
      for (int64_t column = rect.first_column; column <= rect.last_column; ++column)
        print(static_cast<int32_t>(column), static_cast<int32_t>(row));
  };
  if (a.json) {
    std::printf(
        "{\"zoom\": %d, \"first_column\": %d, \"first_row\": %d, \"last_column\": %d, "
        "\"last_row\": %d, \"count\": %lld",
        zoom, rect.first_column, rect.first_row, rect.last_column, rect.last_row,
        static_cast<long long>(rect.Count()));
    if (a.flag) {
      std::printf(", \"tiles\": [");
      const char* comma = "";
      each([&](int32_t column, int32_t row) {
        std::printf("%s[%d, %d]", comma, column, row);
        comma = ", ";
      });
      std::printf("]");
    }
    std::printf("}\n");
    return 0;
  }
  std::printf("zoom        %d\n", zoom);
  std::printf("columns     %d-%d\n", rect.first_column, rect.last_column);
  std::printf("rows        %d-%d\n", rect.first_row, rect.last_row);
  std::printf("tiles       %lld\n", static_cast<long long>(rect.Count()));
  if (a.flag)
    each([&](int32_t column, int32_t row) {
      std::printf("%d %d %s\n", column, row, core::BlockName(column, row, zoom).c_str());
    });
  return 0;
}

int PrintTileName(const GeoArgs& a) {
  const core::TileIndex t = TileArgs(a, core::kMaxTileZoom);
  if (a.json) return PrintTile(t, true);
  std::printf("%s\n", core::BlockName(t.column, t.row, t.zoom).c_str());
  return 0;
}

int PrintNamed(const GeoArgs& a) {
  const auto t = core::TileOfName(a.first);
  if (!t || t->zoom > core::kMaxTileZoom)
    throw UsageError("name: \"" + a.first + "\" is no tile name of zoom levels 1-" +
                     std::to_string(core::kMaxTileZoom));
  return PrintTile(*t, a.json);
}

int PrintWeb(const GeoArgs& a) {
  const auto z = static_cast<int32_t>(ParseInteger("z", a.zoom, 0, core::kMaxTileZoom - 1));
  const int64_t last = int64_t{core::TilesPerSide(z + 1)} - 1;
  const int64_t x = ParseInteger("x", a.first, 0, last);
  int64_t y = ParseInteger("y", a.second, 0, last);
  if (a.flag) y = last - y;
  return PrintTile(*core::FromWeb(core::WebTile{z, x, y}), a.json);
}

int PrintQuadkey(const GeoArgs& a) {
  const auto t = core::TileOfQuadkey(a.first);
  if (!t || t->zoom > core::kMaxTileZoom)
    throw UsageError("quadkey: \"" + a.first + "\" is no quadkey of at most " +
                     std::to_string(core::kMaxTileZoom - 1) + " digits 0-3");
  return PrintTile(*t, a.json);
}

}  // namespace

void AddGeo(CLI::App& app, Action& action) {
  CLI::App* geo = app.add_subcommand("geo", "Convert between angles, pixels and tiles");
  geo->require_subcommand(1);
  auto args = std::make_shared<GeoArgs>();
  const auto run = [&action, args](CLI::App* sub, int (*print)(const GeoArgs&)) {
    sub->add_flag("--json", args->json, "Print one JSON object");
    sub->callback([&action, args, print] { action = [args, print] { return print(*args); }; });
  };

  CLI::App* point = geo->add_subcommand(
      "point", "Latitude and longitude to pixel, tile, offset, tile name and ground resolution");
  point->add_option("latitude", args->first, "Degrees, north positive")->required();
  point->add_option("longitude", args->second, "Degrees, east positive")->required();
  ZoomOption(point, *args);
  run(point, PrintPoint);

  CLI::App* pixel = geo->add_subcommand("pixel", "Global pixel to latitude and longitude");
  pixel->add_option("x", args->first, "Global pixel x (east)")->required();
  pixel->add_option("y", args->second, "Global pixel y (south)")->required();
  ZoomOption(pixel, *args);
  run(pixel, PrintPixel);

  CLI::App* tile =
      geo->add_subcommand("tile", "Tile (column, row) to its tile name (--json: every numbering)");
  tile->add_option("column", args->first, "Tile column")->required();
  tile->add_option("row", args->second, "Tile row")->required();
  ZoomOption(tile, *args);
  run(tile, PrintTileName);

  CLI::App* name = geo->add_subcommand("name", "Tile name to column, row, XYZ, TMS and quadkey");
  name->add_option("name", args->first, "t, then one of q r s t per level")->required();
  run(name, PrintNamed);

  CLI::App* xyz = geo->add_subcommand(
      "xyz", "The web's Z X Y (z = zoom level - 1, y from the north) to the tile");
  xyz->add_option("z", args->zoom, "Web zoom, from 0")->required();
  xyz->add_option("x", args->first, "Column from the west")->required();
  xyz->add_option("y", args->second, "Row from the north")->required();
  xyz->add_flag("--tms", args->flag, "Y counts from the south");
  run(xyz, PrintWeb);

  CLI::App* quadkey = geo->add_subcommand("quadkey", "Quadkey to the tile");
  quadkey->add_option("quadkey", args->first, "Digits 0-3, one per web zoom level")->required();
  run(quadkey, PrintQuadkey);

  CLI::App* bounds = geo->add_subcommand("bounds", "A tile's corners: west, south, east, north");
  bounds->add_option("column", args->first, "Tile column")->required();
  bounds->add_option("row", args->second, "Tile row")->required();
  ZoomOption(bounds, *args);
  run(bounds, PrintBounds);

  CLI::App* tiles = geo->add_subcommand("tiles", "The tiles covering a region at a zoom level");
  tiles->add_option("--bounds", args->bounds, "WEST,SOUTH,EAST,NORTH in degrees")
      ->delimiter(',')
      ->expected(4);
  tiles->add_option("-b,--bbox", args->bbox, "Two corners LAT1,LON1,LAT2,LON2 in degrees")
      ->delimiter(',')
      ->expected(4);
  ZoomOption(tiles, *args);
  tiles->add_flag("--list", args->flag, "Also list every tile");
  run(tiles, PrintTiles);
}

}  // namespace quilt::tool
