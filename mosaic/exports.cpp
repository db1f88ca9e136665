// Mosaic exports: the rectangle of tiles and the window at a ground
// resolution. Both always return 0.
#include "cache/cache_dir.h"
#include "frame/guard.h"
#include "mosaic/rectangle.h"
#include "mosaic/window.h"
#include "quilt/quilt.h"

using namespace quilt;

namespace {

// Gathers the C arguments into the one TileSource that both exports pass on, so null strings and
// 8-bit flags are dealt with here and not in the mosaic code.
mosaic::TileSource SourceOf(quilt_cache* cache, const char* root, int32_t version, quilt_flag force,
                            quilt_flag download, const char* proxy) {
  mosaic::TileSource source;
  // A null handle selects the tile store: Composition::Attempt looks names up in the cache when
  // this pointer is set and otherwise fetches.
  source.cache = frame::FromHandle<cache::TCasheDir>(cache);
  source.root = frame::OrEmpty(root);
  source.version = version;
  // Only the low 8 bits count, so 0x100 arrives as false and 0x101 as true.
  source.force = frame::Flag(force);
  source.download = frame::Flag(download);
  source.proxy = frame::OrEmpty(proxy);
  return source;
}

}  // namespace

QUILT_EXPORT int32_t _CreateRectangleBitmap(int32_t first_column, int32_t first_row,
                                            int32_t last_column, int32_t last_row, int32_t zoom,
                                            quilt_cache* cache, const char* root, int32_t version,
                                            struct quilt_bitmap* bitmap, quilt_flag force,
                                            quilt_flag download, const char* proxy) {
  // Exceptions must not cross the C boundary, so all the work, including building the TileSource,
  // happens inside the guard.
  return frame::Guard(int32_t{0}, [&] {
    // The temporary TileSource lives until this call returns, which matters because Composition
    // keeps a reference to it. Columns 2 to 4 give a bitmap 3 * 256 = 768 pixels wide.
    mosaic::CreateRectangleBitmap(first_column, first_row, last_column, last_row, zoom,
                                  SourceOf(cache, root, version, force, download, proxy), bitmap);
    // Also reached when the bitmap refuses the extent, so the result doesn't tell a caller whether
    // anything was drawn.
    return 0;
  });
}

QUILT_EXPORT int32_t _CreateRectangleBitmapDiscret(float latitude, float longitude, int32_t width,
                                                   int32_t height, int32_t resolution, int32_t zoom,
                                                   quilt_cache* cache, const char* root,
                                                   int32_t version, struct quilt_bitmap* bitmap,
                                                   quilt_flag force, quilt_flag download,
                                                   const char* proxy) {
  return frame::Guard(int32_t{0}, [&] {
    // Unlike the rectangle export, width and height here are output pixels, not tile counts, and
    // the bitmap must already have its size.
    mosaic::CreateRectangleBitmapDiscret(latitude, longitude, width, height, resolution, zoom,
                                         SourceOf(cache, root, version, force, download, proxy),
                                         bitmap);
    return 0;
  });
}
