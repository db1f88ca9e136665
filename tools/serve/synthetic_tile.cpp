/*
 * Draws debug tiles with cairo and serves them as a tile source that needs no stored data. A
 * request goes through Draw, which paints a 32-bit surface, then RgbOf, which repacks its pixels,
 * then a JPEG or PNG encoder. Each call makes its own surface and context, so calls share no
 * drawing state held here. A surface that can't be made or an encoding that fails is thrown as an
 * exception, not returned as an empty tile.
 */
#include "serve/synthetic_tile.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/limits.h"
#include "platform/jpeg.h"
#include "platform/png.h"
#include "serve/tile_source.h"

namespace quilt::serve {
namespace {

constexpr int kTileSize = 256;
constexpr int kCell = 32;
constexpr int kJpegQuality = 85;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
  void operator()(cairo_t* context) const { cairo_destroy(context); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

// The remainder brought into 0..divisor - 1, for a positive divisor. In C++ the remainder takes
// the sign of the dividend: -3 % 160 is -3, which becomes 157 here.
int64_t Mod(int64_t value, int64_t divisor) {
  const int64_t r = value % divisor;
  return r < 0 ? r + divisor : r;
}

void CentredText(cairo_t* cr, const std::string& text, double centre_y, double size) {
  cairo_set_font_size(cr, size);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  // Long tile names are shrunk to fit the tile with a margin.
  const double limit = kTileSize - 24;
  // Width grows about in step with font size, so the size is scaled by the overshoot: a text 290
  // wide at size 18 gets 18 * 232 / 290 = 14.4. It is measured again because its height and
  // bearings change too.
  if (extents.width > limit) {
    cairo_set_font_size(cr, size * limit / extents.width);
    cairo_text_extents(cr, text.c_str(), &extents);
  }
  // The bearings lead from the text's origin to the corner of its ink box. Taking them off centres
  // the ink itself, not the origin on the baseline.
  cairo_move_to(cr, (kTileSize - extents.width) / 2 - extents.x_bearing,
                centre_y - extents.height / 2 - extents.y_bearing);
  cairo_show_text(cr, text.c_str());
}

Surface Draw(const TileId& tile, const char* label) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kTileSize, kTileSize));
  // On failure cairo returns an object in an error state, not a null pointer, so the status has to
  // be asked for.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("cannot make a drawing surface");
  Context context(cairo_create(surface.get()));
  cairo_t* cr = context.get();
  const Rgb color = SyntheticColor(tile.zoom, tile.column, tile.row);
  const double r = color.red / 255.0, g = color.green / 255.0, b = color.blue / 255.0;
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);

  // Grid lines on whole pixels, 1 pixel wide, so the cell centres stay plain.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_set_source_rgb(cr, r * 0.6, g * 0.6, b * 0.6);
  // Runs from 32 to 224: seven lines each way, and none at 0, where the border goes. They gather
  // in one path, painted by the single fill below.
  for (int i = kCell; i < kTileSize; i += kCell) {
    cairo_rectangle(cr, i, 0, 1, kTileSize);
    cairo_rectangle(cr, 0, i, kTileSize, 1);
  }
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  // Under the even-odd rule the area inside both rectangles counts as outside, which leaves a
  // frame 2 pixels wide. The winding rule would fill the whole tile, as both rectangles run the
  // same way round.
  cairo_rectangle(cr, 0, 0, kTileSize, kTileSize);
  cairo_rectangle(cr, 2, 2, kTileSize - 4, kTileSize - 4);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_fill(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);

  // The label band: rows 72 to 183, a light panel with black text.
  cairo_set_source_rgba(cr, 1, 1, 1, 0.55);
  cairo_rectangle(cr, 8, 72, kTileSize - 16, 112);
  cairo_fill(cr);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  // Zoom levels count from 1 here and from 0 on the web, so zoom 1 is labelled "z 0".
  CentredText(cr, std::string(label) + "  z " + std::to_string(tile.zoom - 1), 92, 17);
  CentredText(cr, "x " + std::to_string(tile.column) + "  y " + std::to_string(tile.row), 127, 17);
  cairo_select_font_face(cr, "monospace", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  CentredText(cr, tile.name, 162, 18);
  // Completes pending drawing before RgbOf reads the pixel memory directly.
  cairo_surface_flush(surface.get());
  return surface;
}

// The surface's pixels as packed RGB rows.
std::vector<std::uint8_t> RgbOf(const Surface& surface) {
  const unsigned char* pixels = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  std::vector<std::uint8_t> rgb(kTileSize * kTileSize * 3);
  for (int y = 0; y < kTileSize; ++y) {
    // Rows are stepped by cairo's stride, which is in bytes and may be more than the pixels of a
    // row need.
    const auto* line = reinterpret_cast<const uint32_t*>(pixels + y * stride);
    for (int x = 0; x < kTileSize; ++x) {
      const uint32_t p = line[x];  // 0x00RRGGBB in native order
      // The output has no padding: the pixel at x 1, y 2 starts at byte (2 * 256 + 1) * 3 = 1539.
      std::uint8_t* out = &rgb[(y * kTileSize + x) * 3];
      out[0] = static_cast<std::uint8_t>(p >> 16);
      out[1] = static_cast<std::uint8_t>(p >> 8);
      out[2] = static_cast<std::uint8_t>(p);
    }
  }
  return rgb;
}

}  // namespace

Rgb SyntheticColor(int zoom, int64_t column, int64_t row) {
  // Zoom 3, column 5, row 2 gives red 64 + 274 mod 160 = 178, green 64 + 205 mod 160 = 109 and
  // blue 64 + 430 mod 160 = 174.
  return Rgb{static_cast<uint8_t>(64 + Mod(47 * column + 13 * zoom, 160)),
             static_cast<uint8_t>(64 + Mod(59 * row + 29 * zoom, 160)),
             static_cast<uint8_t>(64 + Mod(31 * (column + row) + 71 * zoom, 160))};
}

std::string SyntheticJpeg(const TileId& tile, const char* label) {
  std::string jpeg;
  if (!platform::EncodeJpeg(RgbOf(Draw(tile, label)), kTileSize, kTileSize, kJpegQuality,
                            platform::Chroma::kHalf, jpeg))
    throw std::runtime_error("JPEG compression failed");
  return jpeg;
}

void ReleaseDrawingCaches() {
  // The order matters: cairo's font caches hold fontconfig objects, so they must be let go before
  // fontconfig shuts down.
  cairo_debug_reset_static_data();
  FcFini();
}

std::string SyntheticPng(const TileId& tile, const char* label) {
  std::string png;
  if (!platform::EncodePng(RgbOf(Draw(tile, label)), kTileSize, kTileSize, png))
    throw std::runtime_error("PNG encoding failed");
  return png;
}

namespace {

class SyntheticSource final : public TileSource {
 public:
  // Gives a tile for whatever place is asked, never an empty result. The tag needs no hashing of
  // the body: satellite, zoom 3, column 26, row 2 gives "k3-1a-2", in hexadecimal.
  std::optional<TileBody> Get(const TileRequest& request) const override {
    TileBody body;
    const bool satellite = request.kind == TileKind::kSatellite;
    body.bytes = satellite ? SyntheticJpeg(request.tile, "kh") : SyntheticPng(request.tile, "mt");
    body.content_type = satellite ? "image/jpeg" : "image/png";
    // The tile is a function of its kind and place alone.
    body.etag =
        Etag(satellite ? 'k' : 'm', static_cast<uint64_t>(request.tile.zoom),
             static_cast<uint64_t>(request.tile.column), static_cast<uint64_t>(request.tile.row));
    return body;
  }

  std::optional<Extent> Coverage(TileKind) const override {
    return Extent{1, core::kMaxTileZoom, 0, 0, 1, 1};
  }
};

}  // namespace

std::unique_ptr<TileSource> MakeSyntheticSource() { return std::make_unique<SyntheticSource>(); }

}  // namespace quilt::serve
