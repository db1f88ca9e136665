/*
 * The Quilt host kit: the host-side objects that the library's exports take,
 * for hosts written in C, C++ or anything that can call C.
 *
 * The host makes, owns and frees these objects; the library uses them only
 * during an export call and keeps no reference to them. Nothing here is
 * safe for two threads on one object at once.
 */
#ifndef QUILT_HOST_H
#define QUILT_HOST_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QUILT_HOST_API
#else
#define QUILT_HOST_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- String list ------------------------------------------------------ */

typedef struct quilt_string_list quilt_string_list;

/* A new empty list, or null when memory runs out. */
QUILT_HOST_API quilt_string_list* quilt_string_list_create(void);
/* Frees the list and its strings; null is ignored. */
QUILT_HOST_API void quilt_string_list_free(quilt_string_list* list);
/* The number of strings. */
QUILT_HOST_API int32_t quilt_string_list_count(const quilt_string_list* list);
/* String i (0 to count - 1), valid until the list changes; null when i is
   out of range. */
QUILT_HOST_API const char* quilt_string_list_get(const quilt_string_list* list, int32_t i);
/* Removes every string. */
QUILT_HOST_API void quilt_string_list_clear(quilt_string_list* list);
/* Appends a copy of text (null counts as ""). Returns its index, or -1. */
QUILT_HOST_API int32_t quilt_string_list_add(quilt_string_list* list, const char* text);

/* ---- Bitmap ----------------------------------------------------------- */

typedef struct quilt_bitmap quilt_bitmap;

/* A new 0 x 0 bitmap with a white brush, or null when memory runs out. */
QUILT_HOST_API quilt_bitmap* quilt_bitmap_create(void);
/* Frees the bitmap; null is ignored. */
QUILT_HOST_API void quilt_bitmap_free(quilt_bitmap* bitmap);
QUILT_HOST_API int32_t quilt_bitmap_width(const quilt_bitmap* bitmap);
QUILT_HOST_API int32_t quilt_bitmap_height(const quilt_bitmap* bitmap);
/* Change one extent, keeping the pixels where old and new extents overlap and
   filling new area with the brush colour. A negative extent counts as 0.
   A bitmap holds at most 2^28 pixels (1 GiB). Return 0, or -1 when the
   extent is larger or the memory can't be had (the bitmap is unchanged). */
QUILT_HOST_API int32_t quilt_bitmap_set_width(quilt_bitmap* bitmap, int32_t width);
QUILT_HOST_API int32_t quilt_bitmap_set_height(quilt_bitmap* bitmap, int32_t height);
/* The brush colour, a pixel value as below; white (0xFFFFFFFF) at first. */
QUILT_HOST_API uint32_t quilt_bitmap_brush_color(const quilt_bitmap* bitmap);
QUILT_HOST_API void quilt_bitmap_set_brush_color(quilt_bitmap* bitmap, uint32_t color);
/* Pixels are 32-bit values 0xAARRGGBB (in memory, on a little-endian machine:
   blue, green, red, alpha). Row y (0 to height - 1) starts at the returned
   pointer; rows are stride bytes apart (width * 4: rows are packed). Null
   when y is out of range or the width is 0. */
QUILT_HOST_API uint32_t* quilt_bitmap_row(quilt_bitmap* bitmap, int32_t y);
QUILT_HOST_API ptrdiff_t quilt_bitmap_stride(const quilt_bitmap* bitmap);
/* Writes the bitmap as an 8-bit RGB PNG file (alpha is dropped). Returns 0,
   or -1 (also for a bitmap with no pixels, which PNG can't hold). */
QUILT_HOST_API int32_t quilt_bitmap_save_png(const quilt_bitmap* bitmap, const char* path);
/* The same at zlib compression level 0 (none, fastest) to 9 (smallest);
   quilt_bitmap_save_png's is zlib's default, 6. Every level holds the same
   pixels. Returns -1 also for a level outside 0..9. The Windows writer
   (WIC) takes no level: there every level writes as quilt_bitmap_save_png. */
QUILT_HOST_API int32_t quilt_bitmap_save_png_level(const quilt_bitmap* bitmap, const char* path,
                                                   int32_t level);

#ifdef __cplusplus
}
#endif

#endif /* QUILT_HOST_H */
