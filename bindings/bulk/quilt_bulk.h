/*
 * libquilt-bulk: the geometry exports of libquilt over arrays.
 *
 * Element i of every output is what the export of the same name in
 * quilt/quilt.h gives for element i of the inputs, bit for bit: the same
 * functions do the work. Angles come in as doubles and are rounded to single
 * precision first, as a host passing them to the export does. zoom points to
 * one zoom level for all points when zoom_step is 0, else (zoom_step 1) to
 * count of them. Outputs hold count elements each and may not overlap the
 * inputs. Nothing is checked: a zoom level outside 1..31 gives what the
 * export gives for it. Re-entrant, no state; the library starts no thread.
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

#ifdef __cplusplus
}
#endif

#endif
