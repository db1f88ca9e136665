// quilt render (a rectangle of tiles) and quilt window (a window at a ground
// resolution), to PNG.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "quilt/host.hpp"
#include "quilt/quilt.h"
#include "support.h"

namespace quilt::tool {
namespace {

// An open compact cache, closed when it goes out of scope.
class Cache {
 public:
  // An empty path is no error: it leaves the handle null, which is what a run with --store passes
  // on through get(). A missing file is told apart first, so that it gets a message of its own.
  explicit Cache(const std::string& path) {
    if (path.empty()) return;
    if (!IsFile(path)) throw Failure(path + ": no such compact cache");
    cache_ = _ConnectToCashe(path.c_str());
    if (cache_ == nullptr)
      throw Failure(path + ": cannot open the compact cache (in use, or not a compact cache)");
  }
  ~Cache() { _DisconnectCashe(cache_); }
  // The handle has one owner; a copy would disconnect it a second time.
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  quilt_cache* get() const { return cache_; }

 private:
  quilt_cache* cache_ = nullptr;
};

struct SourceArgs {
  std::string cache;
  std::string store;
  bool download = false;
  std::string proxy;
  int32_t version = 1;
  std::string output;
};

void AddSourceOptions(CLI::App* sub, SourceArgs& s) {
  auto* cache = sub->add_option("-c,--cache", s.cache, "Compose from this compact cache");
  auto* store = sub->add_option("-s,--store", s.store, "Compose from this tile store");
  // The parser refuses both options together; CheckSource catches the case of neither.
  cache->excludes(store);
  sub->add_flag("-d,--download", s.download,
                "With --store: download missing tiles (satellite server, one-shot sessions)");
  sub->add_option("-p,--proxy", s.proxy, "HTTP proxy host:port[:user:password] for --download");
  sub->add_option("-v,--version", s.version, "Satellite version for --download")
      ->capture_default_str();
  sub->add_option("-o,--output", s.output, "PNG file to write")->required();
}

void CheckSource(const SourceArgs& s) {
  // The two are equally empty when both or neither are given, and either is an error.
  if (s.cache.empty() == s.store.empty()) throw UsageError("give one of --cache or --store");
  // A store folder that doesn't exist yet is accepted with --download, since its tiles can still
  // be fetched.
  if (!s.store.empty() && !IsDirectory(s.store) && !s.download)
    throw Failure(s.store + ": no such tile store");
}

void Save(const Bitmap& bitmap, const std::string& path) {
  if (!bitmap.SavePng(path)) throw Failure(path + ": cannot write the PNG file");
  std::printf("%s: %d x %d pixels\n", path.c_str(), bitmap.Width(), bitmap.Height());
}

// The zoom level stays text here because its upper limit depends on which region is given. One of
// the three regions is filled, with four strings that RunRender parses.
struct RenderArgs {
  SourceArgs source;
  std::string zoom;
  std::vector<std::string> bbox;
  std::vector<std::string> bounds;
  std::vector<std::string> tiles;
};

// Works out the tile rectangle and its size in pixels first, so that a bad region or a too large
// picture is refused before the cache is opened or a tile is fetched.
int RunRender(const RenderArgs& a) {
  CheckSource(a.source);
  // Each term is 0 or 1, so the sum is the number of regions given.
  if (!a.bbox.empty() + !a.bounds.empty() + !a.tiles.empty() != 1)
    throw UsageError("give one of --bbox, --bounds or --tiles");
  // Pixels of zoom levels beyond 23 don't fit 32 bits: deeper renders take --tiles.
  const int zoom = static_cast<int>(ParseInteger(
      "--zoom", a.zoom, 1, a.tiles.empty() ? core::kMaxPixelZoom : core::kMaxTileZoom));
  const TileRect rect = !a.tiles.empty()  ? ParseTiles(a.tiles, zoom)
                        : !a.bbox.empty() ? TilesOf(ParseBbox(a.bbox), zoom)
                                          : TilesOf(ParseBounds(a.bounds), zoom);
  // Both ends of the rectangle are inclusive, hence the + 1: columns 3 to 5 are 3 tiles, 768
  // pixels. The column is widened before the subtraction so that the size isn't cut to 32 bits.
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
  // The composing call's outcome is judged by the bitmap: a size other than the expected one means
  // the picture was not made.
  if (bitmap.Width() != width || bitmap.Height() != height)
    throw Failure(a.source.output + ": no memory for a picture of " + std::to_string(width) +
                  " x " + std::to_string(height) + " pixels");
  Save(bitmap, a.source.output);
  return 0;
}

struct WindowArgs {
  SourceArgs source;
  int zoom = 1;
  double latitude = 0, longitude = 0;
  int32_t width = 512, height = 512;
  int32_t resolution = 0;
};

// Checks the window and its resolution against the zoom level, then draws it into a bitmap sized
// beforehand. Latitude and longitude are narrowed to float once, so that the native resolution and
// the drawing use the same point.
int RunWindow(const WindowArgs& a) {
  CheckSource(a.source);
  // The option checks limit each side alone; the area needs this test as well.
  if (int64_t{a.width} * a.height > core::kMaxBitmapPixels)
    throw UsageError("the window is too large");
  const auto latitude = static_cast<float>(a.latitude);
  const auto longitude = static_cast<float>(a.longitude);
  const int32_t native = _GetDiscret(latitude, longitude, a.zoom);
  // The native resolution is in whole centimetres per pixel and divides below, so zero must stop
  // here.
  if (native <= 0)
    throw UsageError("zoom level " + std::to_string(a.zoom) +
                     " has less than a centimetre per pixel here");
  // Zero stands for no --resolution, as the option itself accepts nothing below 1.
  const int32_t resolution = a.resolution > 0 ? a.resolution : native;
  // The composed rectangle is (window / 256 + 2) tiles per side at the
  // tile zoom level; keep it within the picture limit too.
  const double ratio = static_cast<double>(resolution) / native;
  // With a width of 512 and a resolution twice the native one, the ratio is 2 and the side is 512
  // * 2 / 256 + 2 = 6 tiles. Doubles hold the product even for the largest resolution the option
  // accepts.
  const double side_x = a.width * ratio / core::kTileSizePixels + 2,
               side_y = a.height * ratio / core::kTileSizePixels + 2;
  if (side_x * side_y * core::kTileSizePixels * core::kTileSizePixels >
      static_cast<double>(core::kMaxBitmapPixels))
    throw UsageError("--resolution " + std::to_string(resolution) +
                     " is too coarse for zoom level " + std::to_string(a.zoom) + " (native " +
                     std::to_string(native) + " cm/pixel); pick a lower zoom");
  Cache cache(a.source.cache);
  Bitmap bitmap;
  if (!bitmap.SetWidth(a.width) || !bitmap.SetHeight(a.height))
    throw Failure(a.source.output + ": no memory for the window");
  const std::string proxy = ProxyString(a.source.proxy);
  _CreateRectangleBitmapDiscret(latitude, longitude, a.width, a.height, resolution, a.zoom,
                                cache.get(), a.source.store.c_str(), a.source.version, bitmap, 0,
                                a.source.download ? 1 : 0, proxy.c_str());
  Save(bitmap, a.source.output);
  return 0;
}

}  // namespace

void AddRender(CLI::App& app, Action& action) {
  CLI::App* sub = app.add_subcommand(
      "render", "Compose a rectangle of satellite tiles of one zoom level into a PNG");
  // The options keep references to these fields, so the struct must live on after this function
  // returns. The callback and the action share its ownership.
  auto args = std::make_shared<RenderArgs>();
  AddSourceOptions(sub, args->source);
  sub->add_option("-z,--zoom", args->zoom, "Zoom level")->required();
  // The delimiter splits "50,14,49,15" into four strings; they are read as numbers only in
  // RunRender.
  sub->add_option("-b,--bbox", args->bbox, "Region: two corners LAT1,LON1,LAT2,LON2 in degrees")
      ->delimiter(',')
      ->expected(4);
  sub->add_option("--bounds", args->bounds, "Region: WEST,SOUTH,EAST,NORTH in degrees")
      ->delimiter(',')
      ->expected(4);
  sub->add_option("-t,--tiles", args->tiles, "Region: tiles COLUMN1,ROW1,COLUMN2,ROW2")
      ->delimiter(',')
      ->expected(4);
  // Parsing only stores the work in the action, which runs later. The action is held by reference
  // here and must outlive the parsing.
  sub->callback([&action, args] { action = [args] { return RunRender(*args); }; });
}

void AddWindow(CLI::App& app, Action& action) {
  CLI::App* sub = app.add_subcommand(
      "window", "Draw the map window whose top-left corner is a point, at a ground resolution");
  auto args = std::make_shared<WindowArgs>();
  AddSourceOptions(sub, args->source);
  // The range stays just inside the map, whose top edge is at 85.0511 degrees.
  sub->add_option("--lat,--latitude", args->latitude, "Top-left corner latitude, degrees")
      ->required()
      ->check(RealIn(-85.0, 85.0));
  sub->add_option("--lon,--longitude", args->longitude, "Top-left corner longitude, degrees")
      ->required()
      ->check(RealIn(-180.0, 180.0));
  sub->add_option("-W,--width", args->width, "Window width, pixels")
      ->capture_default_str()
      ->check(IntegerIn(1, 32768));
  sub->add_option("-H,--height", args->height, "Window height, pixels")
      ->capture_default_str()
      ->check(IntegerIn(1, 32768));
  sub->add_option("-r,--resolution", args->resolution,
                  "Ground resolution, cm/pixel (default: the zoom level's own at the point)")
      ->check(IntegerIn(1, INT32_MAX));
  sub->add_option("-z,--zoom", args->zoom, "Zoom level of the tiles composed")
      ->required()
      ->check(IntegerIn(1, core::kMaxPixelZoom));
  sub->callback([&action, args] { action = [args] { return RunWindow(*args); }; });
}

}  // namespace quilt::tool
