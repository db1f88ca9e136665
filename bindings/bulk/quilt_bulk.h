/*
 * libquilt-bulk: the geometry exports of libquilt over arrays, and the web's
 * own geometry (quilt_bulk_web_, at the end).
 *
 * Element i of every output is what the export of the same name in
 * quilt/quilt.h gives for element i of the inputs, bit for bit: the same
 * formulas do the work (pixel and lat_lon vectorised, with the C library's
 * functions deciding wherever a rounding is in doubt). Angles come in as doubles and are rounded to
 * single precision first, as a host passing them to the export does. zoom points to one zoom level
 * for all points when zoom_step is 0, else (zoom_step 1) to count of them. Outputs hold count
 * elements each and may not overlap the inputs. Nothing is checked: a zoom level outside 1..31
 * gives what the export gives for it. Re-entrant, no state; the library starts no thread.
 */
#ifndef QUILT_BULK_H
#define QUILT_BULK_H

#include <stddef.h>
#include <stdint.h>

#define QUILT_BULK_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* _GetBitmapCoord: latitude and longitude (degrees) to global pixels. */
QUILT_BULK_API void quilt_bulk_pixel(const double* latitude, const double* longitude,
                                     const int32_t* zoom, size_t zoom_step, size_t count,
                                     int32_t* x, int32_t* y);

/* _GetAngleCoord: global pixels to the angles of their north-west corners. */
QUILT_BULK_API void quilt_bulk_lat_lon(const int32_t* x, const int32_t* y, const int32_t* zoom,
                                       size_t zoom_step, size_t count, float* latitude,
                                       float* longitude);

/* _GetBlockNum: global pixels to tiles and offsets (no zoom level). */
QUILT_BULK_API void quilt_bulk_tile(const int32_t* x, const int32_t* y, size_t count,
                                    int32_t* column, int32_t* row, int32_t* offset_x,
                                    int32_t* offset_y);

/* _GetDiscret: ground resolution in centimetres per pixel. */
QUILT_BULK_API void quilt_bulk_resolution(const double* latitude, const int32_t* zoom,
                                          size_t zoom_step, size_t count, int32_t* resolution);

/* _GetBlockName: name i goes to names + i * width, padded with NULs to width
   bytes (no NUL when it is width long). width is at least every zoom level. */
QUILT_BULK_API void quilt_bulk_tile_name(const int32_t* column, const int32_t* row,
                                         const int32_t* zoom, size_t zoom_step, size_t count,
                                         char* names, size_t width);

/* The web's geometry, as core/web_geometry.h and `quilt geo` compute it:
   double precision, z from 0 (at most 30 where tiles come back), x from the
   west, y from the north, longitude and latitude in degrees, EPSG:3857
   metres. The array forms are the scalar ones: one call of count 1 is the
   scalar call. Nothing is checked here either. */

/* The tile (x, y) holding each point at z. */
QUILT_BULK_API void quilt_bulk_web_tile(const double* lng, const double* lat, const int32_t* z,
                                        size_t z_step, size_t count, int64_t* x, int64_t* y);

/* Degrees to metres (clamped to the map's edge), and metres to degrees;
   the latter returns how many points have an x or y that is not finite
   (their degrees are NaN or infinite), so that a caller need not look first. */
QUILT_BULK_API void quilt_bulk_web_xy(const double* lng, const double* lat, size_t count, double* x,
                                      double* y);
QUILT_BULK_API size_t quilt_bulk_web_lnglat(const double* x, const double* y, size_t count,
                                            double* lng, double* lat);

/* Tile i's edges, four doubles at edges + 4 * i: west, south, east, north in
   degrees (metres 0: degrees; 1: left, bottom, right, top in metres). */
QUILT_BULK_API void quilt_bulk_web_bounds(const int64_t* x, const int64_t* y, const int32_t* z,
                                          size_t z_step, size_t count, int32_t metres,
                                          double* edges);

/* The tiles whose interior a box meets at z: 1 or 2 rectangles (2 across the
   antimeridian, the west one first), four numbers each at rects + 4 * i:
   first x, first y, last x, last y. Returns how many. */
QUILT_BULK_API int32_t quilt_bulk_web_box_tiles(double west, double south, double east,
                                                double north, int32_t z, int32_t* rects);

/* The tile's quadkey into key (room for 31 bytes, NUL-terminated); returns
   its length, -1 for a tile off the map or z beyond 30. */
QUILT_BULK_API int32_t quilt_bulk_web_quadkey(int64_t x, int64_t y, int32_t z, char* key);
/* A quadkey of length bytes to its tile (x, y, z at tile[0..2]); 0, or -1
   for no quadkey of at most 30 digits 0-3. */
QUILT_BULK_API int32_t quilt_bulk_web_quadkey_tile(const char* key, size_t length, int64_t* tile);

/* A tile's relatives as (x, y, z) triples at tiles: its parent (none at z 0),
   its four children (upper left, upper right, lower right, lower left) or
   its up to eight neighbours (by x then y, none across the map's edges).
   Each returns how many it wrote. */
QUILT_BULK_API int32_t quilt_bulk_web_parent(int64_t x, int64_t y, int32_t z, int64_t* tiles);
QUILT_BULK_API int32_t quilt_bulk_web_children(int64_t x, int64_t y, int32_t z, int64_t* tiles);
QUILT_BULK_API int32_t quilt_bulk_web_neighbors(int64_t x, int64_t y, int32_t z, int64_t* tiles);

/* After a fetch export of libquilt failed for a tile (map 0: satellite, 1:
   map): asks the library's URL of it once more, as the export asks it (the
   same server, agent, proxy setting and credentials), and names why in
   `quilt fetch`'s words ("not found", "5xx", "refused or unreachable",
   "timeout or stall", "connection broken", "bad signature", ...; "failed"
   when this time the answer was a tile) into cause, NUL-terminated (room for
   32 bytes). *status is the answer's HTTP status, 0 when none came. Blocks
   for the request. */
QUILT_BULK_API void quilt_bulk_fetch_failure(int32_t map, int32_t column, int32_t row, int32_t zoom,
                                             int32_t version, int32_t server, const char* proxy,
                                             char* cause, int32_t* status);

#ifdef __cplusplus
}
#endif

#endif
