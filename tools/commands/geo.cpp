// quilt geo: the web map's geometry of points, pixels, tiles and names, in
// the web's numbering (z from 0) and double precision.
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/errors.h"
#include "cli/json.h"
#include "commands/commands.h"
#include "commands/region_options.h"
#include "core/limits.h"
#include "core/tile_name.h"
#include "core/web_geometry.h"
#include "core/web_numbering.h"

namespace quilt::tool {

namespace {

using core::WebTile;

// The most tiles --list and --geojson print.
constexpr int64_t kMaxListed = 1000000;

// The one set of arguments behind all the geo subcommands. Parsing fills it as text, and the
// chosen command's print function turns that text into numbers, so range errors come up when the
// command runs. Since exactly one subcommand is accepted per run, fields can be shared: `first`
// and `second` hold a latitude and longitude, a pixel, a tile's X and Y, or (`first` alone) a tile
// name. An empty `zoom`, `bounds` or `bbox` means the option was not given.
struct GeoArgs {
  std::string zoom;
  std::string first, second;
  std::vector<std::string> words;  // quadkey: KEY, or X Y
  std::vector<std::string> bounds, bbox;
  RegionArgs region;
  bool json = false;
  bool list = false;
  bool geojson = false;
  bool tms = false;
};

// Returns the option so that the caller can chain ->required(). Only quadkey leaves it optional,
// because a key carries its own z.
CLI::Option* ZoomOption(CLI::App* sub, GeoArgs& args) {
  return sub->add_option("-z,--zoom", args.zoom, "The web's z, from 0 (one tile for the world)")
      ->type_name("Z");
}

// Parsed on each call from the stored text. Commands call it before any shift or scale by z, so
// those work on a z that ParseZ has checked against kMaxZ.
int Z(const GeoArgs& a) { return ParseZ("--zoom", a.zoom, kMaxZ); }

// Text and JSON output both format degrees and metres through this, so the two forms show the same
// digits.
std::string Num(double v) { return JsonNumber(v); }

// A tile on the map of z from the x and y arguments.
WebTile TileArgs(const GeoArgs& a, const std::string& x, const std::string& y) {
  const int z = Z(a);
  // The last column or row of a map 2^z tiles wide: at z 3 it is 7, so x and y run from 0 to 7.
  // The 64-bit 1 keeps the shift from overflowing an int at deep z.
  const int64_t last = (int64_t{1} << z) - 1;
  return WebTile{z, ParseInteger("x", x, 0, last), ParseInteger("y", y, 0, last)};
}

// BlockName counts zoom levels from 1 for the whole world, hence z + 1, which is also the number
// of letters in the name. The narrowing casts rely on x and y being below 2^z, as TileArgs ensures
// for typed tiles.
std::string NameOf(const WebTile& t) {
  return core::BlockName(static_cast<int32_t>(t.x), static_cast<int32_t>(t.y), t.z + 1);
}

// Every numbering of one tile.
int PrintTile(const WebTile& t, bool json) {
  const auto x = static_cast<long long>(t.x), y = static_cast<long long>(t.y);
  // TMS counts rows from the south, so the row is mirrored: at z 3, y 2 becomes 8 - 1 - 2 = 5.
  const auto tms_y = static_cast<long long>((int64_t{1} << t.z) - 1 - t.y);
  const std::string name = NameOf(t), quadkey = core::QuadkeyOf(t);
  if (json) {
    std::printf(
        "{\"z\": %d, \"x\": %lld, \"y\": %lld, \"tms_y\": %lld, \"quadkey\": \"%s\", \"name\": "
        "\"%s\"}\n",
        t.z, x, y, tms_y, quadkey.c_str(), name.c_str());
    return 0;
  }
  std::printf("xyz         %d/%lld/%lld\n", t.z, x, y);
  std::printf("tms         %d/%lld/%lld\n", t.z, x, tms_y);
  std::printf("quadkey     %s\n", quadkey.c_str());
  std::printf("tile name   %s\n", name.c_str());
  return 0;
}

// Tiles one a line as a tile list reads them ("Z X Y"), or a JSON array of
// [x, y, z] as the web's tools write them, `close` after it (the "}" of an
// object it ends).
void PrintTiles(const std::vector<WebTile>& tiles, bool json, const char* close = "") {
  if (json) std::printf("[");
  // Empty before the first tile and ", " after it, so an empty list still prints as a valid [].
  const char* comma = "";
  for (const WebTile& t : tiles) {
    if (json)
      std::printf("%s[%lld, %lld, %d]", comma, static_cast<long long>(t.x),
                  static_cast<long long>(t.y), t.z);
    else
      std::printf("%d %lld %lld\n", t.z, static_cast<long long>(t.x), static_cast<long long>(t.y));
    comma = ", ";
  }
  // `close` goes before the newline, which keeps an enclosing object's brace on the same line as
  // its list.
  if (json) std::printf("]%s\n", close);
}

int PrintPoint(const GeoArgs& a) {
  // Latitude comes first on the command line, but the geometry calls below take longitude first.
  const double lat = ParseReal("latitude", a.first, -90, 90);
  const double lng = ParseReal("longitude", a.second, -180, 180);
  const int z = Z(a);
  const WebTile tile = core::TileOfPoint({lng, lat}, z);
  // A tile is 256 pixels, 8 levels deeper.
  const WebTile pixel = core::TileOfPoint({lng, lat}, z + 8);
  const core::MercatorXY metres = core::MercatorOf({lng, lat});
  // The cosine is the same north and south, so the sign can go. Capping at the map's last latitude
  // keeps the resolution from shrinking to about zero at the poles; a point beyond the cap gets
  // the value of the map's edge.
  const double clamped = std::fmin(std::fabs(lat), core::kMaxLatitude);
  // The world's width in metres over its 256 * 2^z pixels, shrunk by the cosine of the latitude,
  // times 100 for centimetres. At latitude 60 and z 1 the cosine halves the equator's z 0 value
  // and the 512 pixels halve it again, leaving a quarter.
  const double resolution_cm = 100 * std::cos(clamped * 3.14159265358979323846 / 180) * 2 *
                               core::kHalfWorldMetres / std::ldexp(256.0, z);
  // These are global pixels, counted from the map's northwest corner. The offset printed below is
  // their remainder by 256: pixel column 700 is 700 - 2 * 256 = 188 columns into tile column 2.
  const auto px = static_cast<long long>(pixel.x), py = static_cast<long long>(pixel.y);
  const auto x = static_cast<long long>(tile.x), y = static_cast<long long>(tile.y);
  const std::string name = NameOf(tile);
  if (a.json) {
    std::printf(
        "{\"z\": %d, \"pixel\": [%lld, %lld], \"tile\": [%lld, %lld], \"offset\": [%lld, %lld], "
        "\"name\": \"%s\", \"metres\": [%s, %s], \"resolution_cm\": %s}\n",
        z, px, py, x, y, px % 256, py % 256, name.c_str(), Num(metres.x).c_str(),
        Num(metres.y).c_str(), Num(resolution_cm).c_str());
    return 0;
  }
  std::printf("pixel       %lld %lld\n", px, py);
  std::printf("tile        %lld %lld\n", x, y);
  std::printf("offset      %lld %lld\n", px % 256, py % 256);
  std::printf("xyz         %d/%lld/%lld\n", z, x, y);
  std::printf("tile name   %s\n", name.c_str());
  std::printf("metres      %s %s\n", Num(metres.x).c_str(), Num(metres.y).c_str());
  // Rounded to two decimals here, while the JSON form gives the number as Num writes it.
  std::printf("resolution  %.2f cm/pixel\n", resolution_cm);
  return 0;
}

// Works back from a pixel by turning it into a fraction of the world's width and height, which
// LngLatOfWorld maps to degrees. At z 1 the side is 512, so x 256 is 0.5, halfway across.
int PrintPixel(const GeoArgs& a) {
  const int z = Z(a);
  const double side = std::ldexp(256.0, z);
  // The upper limit is the side itself, not side - 1, so the map's east and south edges can be
  // asked for as well; they give a fraction of exactly 1.
  const auto x = static_cast<double>(ParseInteger("x", a.first, 0, static_cast<int64_t>(side)));
  const auto y = static_cast<double>(ParseInteger("y", a.second, 0, static_cast<int64_t>(side)));
  const core::LngLat point = core::LngLatOfWorld(x / side, y / side);
  if (a.json)
    std::printf("{\"latitude\": %s, \"longitude\": %s}\n", Num(point.lat).c_str(),
                Num(point.lng).c_str());
  else
    std::printf("latitude    %s\nlongitude   %s\n", Num(point.lat).c_str(), Num(point.lng).c_str());
  return 0;
}

// The text form lists the edges in the order that --bounds of `geo tiles` takes them.
int PrintBounds(const GeoArgs& a) {
  const core::LngLatBox box = core::BoundsOfTile(TileArgs(a, a.first, a.second));
  if (a.json)
    std::printf("{\"west\": %s, \"south\": %s, \"east\": %s, \"north\": %s}\n",
                Num(box.west).c_str(), Num(box.south).c_str(), Num(box.east).c_str(),
                Num(box.north).c_str());
  else
    std::printf("west        %s\nsouth       %s\neast        %s\nnorth       %s\n",
                Num(box.west).c_str(), Num(box.south).c_str(), Num(box.east).c_str(),
                Num(box.north).c_str());
  return 0;
}

// One GeoJSON feature per tile: its bounds as a polygon, counter-clockwise.
void PrintFeatures(const std::vector<WebTile>& tiles) {
  std::printf("{\"type\": \"FeatureCollection\", \"features\": [");
  const char* comma = "";
  for (const WebTile& t : tiles) {
    const core::LngLatBox b = core::BoundsOfTile(t);
    // Each edge is formatted once, so the bbox and the polygon carry identical numbers.
    const std::string w = Num(b.west), s = Num(b.south), e = Num(b.east), n = Num(b.north);
    const auto x = static_cast<long long>(t.x), y = static_cast<long long>(t.y);
    // The ring has five positions, southwest, southeast, northeast, northwest and southwest again,
    // because GeoJSON requires a ring to end where it starts. The arguments must stay in step with
    // the format: four for the bbox, then five longitude and latitude pairs.
    std::printf(
        "%s\n{\"type\": \"Feature\", \"id\": \"%d/%lld/%lld\", \"bbox\": [%s, %s, %s, %s], "
        "\"geometry\": {\"type\": \"Polygon\", \"coordinates\": [[[%s, %s], [%s, %s], [%s, %s], "
        "[%s, %s], [%s, %s]]]}, \"properties\": {\"z\": %d, \"x\": %lld, \"y\": %lld, "
        "\"quadkey\": \"%s\", \"name\": \"%s\"}}",
        comma, t.z, x, y, w.c_str(), s.c_str(), e.c_str(), n.c_str(), w.c_str(), s.c_str(),
        e.c_str(), s.c_str(), e.c_str(), n.c_str(), w.c_str(), n.c_str(), w.c_str(), s.c_str(), t.z,
        x, y, core::QuadkeyOf(t).c_str(), NameOf(t).c_str());
    comma = ",";
  }
  std::printf("\n]}\n");
}

// The rest of a JSON summary: its tiles when they are listed, and the
// closing brace.
int EndJson(bool list, const std::vector<WebTile>& tiles) {
  // The caller has printed the summary's fields and left the object open, so each path here must
  // close it exactly once. With a list, PrintTiles writes the brace after its bracket.
  if (list) {
    std::printf(", \"tiles\": ");
    std::fflush(stdout);
    PrintTiles(tiles, true, "}");
    return 0;
  }
  std::printf("}\n");
  return 0;
}

// The tiles of a region's outline: its rows' runs of columns.
int PrintRegionTiles(const GeoArgs& a, const RegionCover& region) {
  const int z = Z(a);
  const std::vector<core::TileRun> runs = region.cover.Runs(z, region.buffer);
  // Counted from the runs before any tile is built, so a region over the limit is refused without
  // filling memory, and a plain summary needs no tile list at all.
  int64_t count = 0;
  for (const core::TileRun& run : runs) count += run.Count();
  std::vector<WebTile> tiles;
  if (a.list || a.geojson) {
    if (count > kMaxListed)
      throw UsageError(std::to_string(count) + " tiles are more than --list and --geojson print (" +
                       std::to_string(kMaxListed) + ")");
    // Expands each run, both ends included: a run of row 5 from column 3 to 6 gives four tiles.
    for (const core::TileRun& run : runs)
      for (int64_t x = run.first_x; x <= run.last_x; ++x) tiles.push_back({z, x, run.y});
  }
  // --geojson wins over --json and --list, and prints the features without a summary.
  if (a.geojson) {
    PrintFeatures(tiles);
    return 0;
  }
  // The first and last runs give the row range, which relies on Runs returning rows in order. With
  // no runs the range is 0 to -1, which the JSON prints as an empty range and the text form leaves
  // out.
  const long long first = runs.empty() ? 0 : runs.front().y,
                  last = runs.empty() ? -1 : runs.back().y;
  if (a.json) {
    std::printf("{\"z\": %d, \"y\": [%lld, %lld], \"runs\": %zu, \"count\": %lld", z, first, last,
                runs.size(), static_cast<long long>(count));
    return EndJson(a.list, tiles);
  }
  std::printf("z           %d\n", z);
  if (!runs.empty()) std::printf("y           %lld-%lld\n", first, last);
  std::printf("runs        %zu\n", runs.size());
  std::printf("tiles       %lld\n", static_cast<long long>(count));
  if (a.list) PrintTiles(tiles, false);
  return 0;
}

int PrintBoxTiles(const GeoArgs& a) {
  // Adds up how many of the three are empty: exactly one given leaves 2, none leaves 3, and two
  // given leave 1.
  if (a.bounds.empty() + a.bbox.empty() + a.region.file.empty() != 2)
    throw UsageError("give one of --bounds, --bbox or --region");
  // A region file takes its own path with runs of columns; the rest of this function deals only
  // with a box.
  if (const std::optional<RegionCover> region = RegionOf(a.region))
    return PrintRegionTiles(a, *region);
  const LngLatBox box = a.bounds.empty() ? ParseBbox(a.bbox) : ParseBounds(a.bounds);
  const int z = Z(a);
  const std::vector<TileRect> rects = core::TilesOfBox(box, z);
  int64_t count = 0;
  // A box may give more than one rectangle, so the total is summed over all of them, again before
  // any tile is built.
  for (const TileRect& r : rects) count += r.Count();
  std::vector<WebTile> tiles;
  if (a.list || a.geojson) {
    if (count > kMaxListed)
      throw UsageError(std::to_string(count) + " tiles are more than --list and --geojson print (" +
                       std::to_string(kMaxListed) + ")");
    // Rows from the north, each from the west (across the antimeridian too).
    const TileRect& rows = rects.front();
    // The row is the outer loop, so a box split in two still lists whole rows: with columns 6-7
    // and 0-1, each row gives 6, 7, 0, 1. Taking the rows from the first rectangle relies on all
    // rectangles sharing them.
    for (int64_t y = rows.first_row; y <= rows.last_row; ++y)
      for (const TileRect& r : rects)
        for (int64_t x = r.first_column; x <= r.last_column; ++x) tiles.push_back({z, x, y});
  }
  if (a.geojson) {
    PrintFeatures(tiles);
    return 0;
  }
  // One range per rectangle. Columns 6-7 and 0-1 become "6-7, 0-1" as text and "[6, 7], [0, 1]"
  // inside the JSON's outer brackets.
  std::string columns, json_columns;
  for (const TileRect& r : rects) {
    const std::string from = std::to_string(r.first_column), to = std::to_string(r.last_column);
    columns += (columns.empty() ? "" : ", ") + from + "-" + to;
    json_columns += (json_columns.empty() ? "[" : ", [") + from + ", " + to + "]";
  }
  const TileRect& r = rects.front();
  if (a.json) {
    std::printf("{\"z\": %d, \"x\": [%s], \"y\": [%d, %d], \"count\": %lld", z,
                json_columns.c_str(), r.first_row, r.last_row, static_cast<long long>(count));
    return EndJson(a.list, tiles);
  }
  std::printf("z           %d\n", z);
  std::printf("x           %s\n", columns.c_str());
  std::printf("y           %d-%d\n", r.first_row, r.last_row);
  std::printf("tiles       %lld\n", static_cast<long long>(count));
  if (a.list) PrintTiles(tiles, false);
  return 0;
}

// Plain output is the bare name on one line; --json goes through PrintTile and gives every
// numbering.
int PrintTileName(const GeoArgs& a) {
  const WebTile t = TileArgs(a, a.first, a.second);
  if (a.json) return PrintTile(t, true);
  std::printf("%s\n", NameOf(t).c_str());
  return 0;
}

int PrintNamed(const GeoArgs& a) {
  const auto t = core::TileOfName(a.first);
  // A well-formed name can still be too deep, so the level is checked before the conversion to the
  // web's z, which is one less than the number of letters.
  if (!t || t->zoom > core::kMaxTileZoom)
    throw UsageError("name: \"" + a.first + "\" is no tile name of 1 to " +
                     std::to_string(core::kMaxTileZoom) + " letters");
  return PrintTile(core::ToWeb(*t), a.json);
}

int PrintWeb(const GeoArgs& a) {
  const int z = Z(a);
  const int64_t last = (int64_t{1} << z) - 1;
  const int64_t x = ParseInteger("x", a.first, 0, last);
  int64_t y = ParseInteger("y", a.second, 0, last);
  // From here on y counts from the north, as PrintTile expects. Mirroring twice gives the same row
  // back: at z 3 a TMS y of 5 becomes 2, and PrintTile shows 5 again as the TMS row.
  if (a.tms) y = last - y;
  return PrintTile(WebTile{z, x, y}, a.json);
}

// A key to its tile, or a tile (X Y -z Z) to its key.
int PrintQuadkey(const GeoArgs& a) {
  // The parser lets through one or two words, so the count alone tells a key from an X Y pair;
  // digits could be either.
  if (a.words.size() == 2) {
    const std::string key = core::QuadkeyOf(TileArgs(a, a.words[0], a.words[1]));
    std::printf(a.json ? "{\"quadkey\": \"%s\"}\n" : "%s\n", key.c_str());
    return 0;
  }
  // A quadkey's length already fixes its z, so a zoom beside it could only repeat or contradict
  // it.
  if (!a.zoom.empty()) throw UsageError("--zoom goes with X Y, not with a quadkey");
  const auto t = core::WebTileOfQuadkey(a.words[0]);
  if (!t || t->z > kMaxZ)
    throw UsageError("quadkey: \"" + a.words[0] + "\" is no quadkey of at most " +
                     std::to_string(kMaxZ) + " digits 0-3");
  return PrintTile(*t, a.json);
}

int PrintParent(const GeoArgs& a) {
  const auto parent = core::ParentOf(TileArgs(a, a.first, a.second));
  if (!parent) throw UsageError("z 0 is the whole world: it has no parent");
  // A list of one, so the output has the same shape as that of children and neighbors: with
  // --json, an array holding one [x, y, z].
  PrintTiles({*parent}, a.json);
  return 0;
}

int PrintChildren(const GeoArgs& a) {
  const WebTile t = TileArgs(a, a.first, a.second);
  // TileArgs has already limited z to kMaxZ, so this stops just the deepest level, whose children
  // would lie beyond the z these commands accept.
  if (t.z >= kMaxZ)
    throw UsageError("z " + std::to_string(t.z) + " is the deepest: its tiles have no children");
  PrintTiles(core::ChildrenOf(t), a.json);
  return 0;
}

int PrintNeighbors(const GeoArgs& a) {
  // An empty list prints nothing as text and [] as JSON.
  PrintTiles(core::NeighborsOf(TileArgs(a, a.first, a.second)), a.json);
  return 0;
}

}  // namespace

// Declares the subcommands and, for the one chosen, stores a function in `action`. Nothing is
// computed or printed here; the work happens when the caller runs the action, whose result is the
// print function's return value.
void AddGeo(CLI::App& app, Action& action) {
  CLI::App* geo = app.add_subcommand(
      "geo", "Convert between degrees, pixels and tiles (the web's z from 0, spherical Mercator)");
  geo->require_subcommand(1);
  // The options write into this object after AddGeo has returned, so the callbacks hold shared
  // copies of the pointer to keep it alive.
  auto args = std::make_shared<GeoArgs>();
  // Gives a subcommand its --json flag and its callback. `action` is captured by reference and
  // must therefore outlive parsing, while the stored action carries its own copy of the args
  // pointer and the print function.
  const auto run = [&action, args](CLI::App* sub, int (*print)(const GeoArgs&)) {
    sub->add_flag("--json", args->json, "Print JSON");
    sub->callback([&action, args, print] { action = [args, print] { return print(*args); }; });
  };
  // Commands of one tile: X Y and its z.
  const auto tile_command = [&](const char* name, const char* what, int (*print)(const GeoArgs&)) {
    CLI::App* sub = geo->add_subcommand(name, what);
    sub->add_option("x", args->first, "Column from the west, 0 to 2^z - 1")->required();
    sub->add_option("y", args->second, "Row from the north, 0 to 2^z - 1")->required();
    ZoomOption(sub, *args)->required();
    run(sub, print);
    return sub;
  };

  CLI::App* point = geo->add_subcommand(
      "point",
      "Latitude and longitude to pixel, tile, offset, tile name, EPSG:3857 metres and ground "
      "resolution");
  point->add_option("latitude", args->first, "Degrees, north positive")->required();
  point->add_option("longitude", args->second, "Degrees, east positive")->required();
  ZoomOption(point, *args)->required();
  run(point, PrintPoint);

  CLI::App* pixel = geo->add_subcommand("pixel", "Global pixel of z to latitude and longitude");
  pixel->add_option("x", args->first, "Global pixel x from the west, 0 to 256 * 2^z")->required();
  pixel->add_option("y", args->second, "Global pixel y from the north, 0 to 256 * 2^z")->required();
  ZoomOption(pixel, *args)->required();
  run(pixel, PrintPixel);

  tile_command("tile", "Tile X Y of z to its tile name (--json: every numbering)", PrintTileName);

  CLI::App* name = geo->add_subcommand("name", "Tile name to XYZ, TMS and quadkey");
  name->add_option("name", args->first, "t, then one of q r s t per z (z + 1 letters)")->required();
  run(name, PrintNamed);

  CLI::App* xyz = geo->add_subcommand("xyz", "The web's Z X Y to every numbering of the tile");
  // The positional z lands in the same field as --zoom elsewhere, so Z() serves this command
  // unchanged.
  xyz->add_option("z", args->zoom, "z, from 0")->required();
  xyz->add_option("x", args->first, "Column from the west")->required();
  xyz->add_option("y", args->second, "Row from the north")->required();
  xyz->add_flag("--tms", args->tms, "Y counts from the south");
  run(xyz, PrintWeb);

  CLI::App* quadkey = geo->add_subcommand(
      "quadkey", "Quadkey to every numbering of the tile, or X Y -z Z to its key");
  quadkey->add_option("key", args->words, "QUADKEY (digits 0-3, one per z), or X Y")
      ->expected(1, 2)
      ->required()
      ->type_name("");
  // Not required, because only the X Y form needs it; PrintQuadkey refuses it beside a key.
  ZoomOption(quadkey, *args);
  run(quadkey, PrintQuadkey);

  tile_command("bounds", "A tile's edges in degrees: west, south, east, north", PrintBounds);
  tile_command("parent", "The tile of z - 1 holding a tile, as Z X Y", PrintParent);
  tile_command("children", "The four tiles of z + 1 in a tile, as Z X Y lines", PrintChildren);
  tile_command("neighbors", "The tiles around a tile (none across the map's edges), as Z X Y lines",
               PrintNeighbors);

  CLI::App* tiles = geo->add_subcommand(
      "tiles",
      "The tiles whose interior a region meets at z (west east of east: across the "
      "antimeridian)");
  // None of --bounds, --bbox and --region is required by itself; PrintBoxTiles checks that exactly
  // one was given. The delimiter lets the four numbers arrive as one comma-separated word.
  tiles->add_option("--bounds", args->bounds, "WEST,SOUTH,EAST,NORTH in degrees")
      ->delimiter(',')
      ->expected(4)
      ->type_name("W,S,E,N");
  tiles->add_option("-b,--bbox", args->bbox, "Two corners LAT1,LON1,LAT2,LON2 in degrees")
      ->delimiter(',')
      ->expected(4)
      ->type_name("LAT1,LON1,LAT2,LON2");
  AddRegionOptions(*tiles, args->region,
                   "The polygons of a GeoJSON, WKT or other vector file: the tiles whose open "
                   "square meets their interior");
  ZoomOption(tiles, *args)->required();
  tiles->add_flag("--list", args->list, "Also list every tile, as Z X Y lines");
  tiles->add_flag("--geojson", args->geojson, "Print the tiles as a GeoJSON FeatureCollection");
  run(tiles, PrintBoxTiles);
}

}  // namespace quilt::tool
