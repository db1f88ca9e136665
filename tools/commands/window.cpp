// quilt window: a map window at a ground resolution, to PNG.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cli/arguments.h"
#include "cli/errors.h"
#include "commands/commands.h"
#include "commands/map_source.h"
#include "commands/webp_stand_in.h"
#include "core/limits.h"
#include "quilt/host.hpp"
#include "quilt/quilt.h"
#if QUILT_TOOL_COMPOSER
#include "commands/tls_options.h"
#include "remote/range_file.h"
#include "serve/compose.h"
#include "serve/pmtiles_source.h"
#include "serve/remote_source.h"
#include "serve/tile_source.h"
#endif

namespace quilt::tool {
namespace {

struct WindowArgs {
  SourceArgs source;
  int z = 0;
  double latitude = 0, longitude = 0;
  int32_t width = 512, height = 512;
  int32_t resolution = 0;
  bool exact = false;
#if QUILT_TOOL_COMPOSER
  TlsArgs tls;
#endif
};

#if QUILT_TOOL_COMPOSER
// The zoom level's pixels the library scales to the window: from its corner,
// the window's extent times the ratio, in single precision as it takes it.
serve::LevelWindow LibraryWindow(const WindowArgs& a, float latitude, float longitude, int zoom,
                                 int32_t resolution, int32_t native) {
  const float ratio = static_cast<float>(static_cast<double>(resolution) / native);
  serve::LevelWindow window;
  window.zoom = zoom;
  window.width = static_cast<int64_t>(
      std::trunc(static_cast<double>(static_cast<float>(a.width * static_cast<double>(ratio)))));
  window.height = static_cast<int64_t>(
      std::trunc(static_cast<double>(static_cast<float>(a.height * static_cast<double>(ratio)))));
  int32_t x = 0, y = 0;
  _GetBitmapCoord(&x, &y, latitude, longitude, zoom);
  window.x = x;
  window.y = y;
  return window;
}

// A source whose reads fail (a server unreachable, a file changed under
// it) stops the window rather than leave holes in it.
class FailingSource : public serve::TileSource {
 public:
  FailingSource(std::unique_ptr<serve::TileSource> inner, std::string name)
      : inner_(std::move(inner)), name_(std::move(name)) {}
  std::optional<serve::TileBody> Get(const serve::TileRequest& request) const override {
    serve::SourceReply reply = inner_->Answer(request);
    if (!reply.tile && reply.status != 0) throw Failure(name_ + ": " + reply.reason);
    return std::move(reply.tile);
  }
  std::optional<serve::Extent> Coverage(serve::TileKind kind) const override {
    return inner_->Coverage(kind);
  }

 private:
  std::unique_ptr<serve::TileSource> inner_;
  std::string name_;
};

// The compact cache or PMTiles archive at a URL, read by ranges.
std::unique_ptr<serve::TileSource> RemoteSource(const WindowArgs& a) {
  tool::remote::RangeOptions options;
  options.tls = TlsOf(a.tls);
  try {
    auto source = serve::IsPmtilesFile(a.source.cache)
                      ? serve::MakeRemotePmtilesSource(a.source.cache, options)
                      : serve::MakeRemoteCacheSource(a.source.cache, options);
    return std::make_unique<FailingSource>(std::move(source), a.source.cache);
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
}

// The window the library would compose, drawn by the tools' compositor from
// `source`. With `reduce`, from tiles decoded `ratio` rounded down to 2, 4 or
// 8 times smaller: the same corner, extent and area filter, pixels within a
// few levels of the library's, for a fraction of the decoding. Without it,
// the library's pixels: the window lies on the zoom level's pixel grid.
void Compose(const WindowArgs& a, const serve::TileSource& source, const serve::LevelWindow& from,
             bool reduce, Bitmap& bitmap) {
  const double world = std::ldexp(static_cast<double>(core::kTileSizePixels), from.zoom - 1);
  const serve::MapWindow window{from.x / world,
                                from.y / world,
                                static_cast<double>(from.x + from.width) / world,
                                static_cast<double>(from.y + from.height) / world,
                                a.width,
                                a.height};
  const uint32_t brush = bitmap.BrushColor() | 0xFF000000u;
  platform::DecodedPicture picture;
  picture.width = a.width;
  picture.height = a.height;
  picture.pixels.assign(static_cast<size_t>(a.width) * a.height, brush);
  serve::ComposeOptions options;
  options.zoom = from.zoom;
  options.reduce = reduce;
  options.decoded = nullptr;  // one composition: each tile is decoded once anyway
  serve::ComposeLayer(source, serve::TileKind::kSatellite, window, brush, picture, options);
  for (int32_t row = 0; row < a.height; ++row)
    std::memcpy(bitmap.Row(row), picture.pixels.data() + static_cast<size_t>(row) * a.width,
                static_cast<size_t>(a.width) * sizeof(uint32_t));
}
#endif

int RunWindow(const WindowArgs& a) {
  CheckSource(a.source);
  if (int64_t{a.width} * a.height > core::kMaxBitmapPixels)
    throw UsageError("the window is too large");
  const auto latitude = static_cast<float>(a.latitude);
  const auto longitude = static_cast<float>(a.longitude);
  const int zoom = a.z + 1;  // the library's
  const int32_t native = _GetDiscret(latitude, longitude, zoom);
  if (native <= 0)
    throw UsageError("z " + std::to_string(a.z) + " has less than a centimetre per pixel here");
  const int32_t resolution = a.resolution > 0 ? a.resolution : native;
  // The composed rectangle is (window / 256 + 2) tiles per side at the
  // tile zoom level; keep it within the picture limit too.
  const double ratio = static_cast<double>(resolution) / native;
  const double side_x = a.width * ratio / core::kTileSizePixels + 2,
               side_y = a.height * ratio / core::kTileSizePixels + 2;
  if (side_x * side_y * core::kTileSizePixels * core::kTileSizePixels >
      static_cast<double>(core::kMaxBitmapPixels))
    throw UsageError("--resolution " + std::to_string(resolution) + " is too coarse for z " +
                     std::to_string(a.z) + " (native " + std::to_string(native) +
                     " cm/pixel); pick a lower z");
  // The window's tiles, with one more on each side for the rounding.
  int32_t x = 0, y = 0, column = 0, row = 0, within_x = 0, within_y = 0;
  _GetBitmapCoord(&x, &y, latitude, longitude, zoom);
  _GetBlockNum(&column, &row, &within_x, &within_y, x, y, zoom);
  const core::TileRect rect{column - 1, row - 1, column + static_cast<int32_t>(side_x),
                            row + static_cast<int32_t>(side_y)};
  [[maybe_unused]] const bool preview = !a.exact && !a.source.download && ratio >= 2;
  Bitmap bitmap;
  if (!bitmap.SetWidth(a.width) || !bitmap.SetHeight(a.height))
    throw Failure(a.source.output + ": no memory for the window");
#if QUILT_TOOL_COMPOSER
  const serve::LevelWindow from = LibraryWindow(a, latitude, longitude, zoom, resolution, native);
  if (remote::IsUrl(a.source.cache)) {
    // The library opens caches by path: a URL's is composed here, exactly
    // where the library's window would be drawn unless a preview is asked.
    const std::unique_ptr<serve::TileSource> source = RemoteSource(a);
    Compose(a, *source, from, preview, bitmap);
    if (a.source.transparent) SetCoverage(*source, a.source.output, from, bitmap);
    Save(bitmap, a.source.output, a.source.png_level, a.source.transparent);
    return 0;
  }
#endif
  const WebpStandIn webp(a.source.cache, a.source.output, rect, zoom);
  Cache cache(webp.Active() ? std::string() : a.source.cache);
#if QUILT_TOOL_COMPOSER
  if (preview) {
    Compose(a, *OpenSource(a.source), from, true, bitmap);
  } else
#endif
  {
    const std::string proxy = ProxyString(a.source.proxy);
    _CreateRectangleBitmapDiscret(
        latitude, longitude, a.width, a.height, resolution, zoom, cache.get(),
        webp.Active() ? webp.Store().c_str() : a.source.store.c_str(), a.source.version, bitmap, 0,
        a.source.download ? 1 : 0, proxy.c_str());
  }
#if QUILT_TOOL_COMPOSER
  if (a.source.transparent) SetCoverage(a.source, from, bitmap);
#endif
  Save(bitmap, a.source.output, a.source.png_level, a.source.transparent);
  return 0;
}

}  // namespace

void AddWindow(CLI::App& app, Action& action) {
  CLI::App* sub = app.add_subcommand(
      "window", "Draw the map window whose top-left corner is a point, at a ground resolution");
  auto args = std::make_shared<WindowArgs>();
  AddSourceOptions(sub, args->source);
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
                  "Ground resolution, cm/pixel (default: z's own at the point)")
      ->check(IntegerIn(1, INT32_MAX))
      ->type_name("CM");
  sub->add_flag("--exact", args->exact,
                "The library's exact pixels even where the resolution is 2 or more times "
                "coarser than z's (there the default decodes the tiles smaller: a preview)");
  sub->add_option("-z,--zoom", args->z, "The web's z (from 0) of the tiles composed")
      ->required()
      ->check(ZIn(kMaxPixelZ))
      ->type_name("Z");
#if QUILT_TOOL_COMPOSER
  AddTlsOptions(*sub, args->tls, "a --cache at an https:// URL");
#endif
  sub->callback([&action, args] { action = [args] { return RunWindow(*args); }; });
}

}  // namespace quilt::tool
