/*
 * Quilt: the machinery of a tiled web map for map applications.
 *
 * Conventions
 *
 * Handles. The library hands out three kinds of opaque handles and takes
 * each back through its release export: an HTTP session (quilt_session,
 * kept in a session-handle variable of the host, made by the first EX
 * fetch that needs one, released by _CloseHTTP), an open compact cache
 * (quilt_cache: _ConnectToCashe to _DisconnectCashe) and a bookmark list
 * (quilt_bookmarks: _NavigateOpen to _NavigateClose). Every release export
 * accepts null and then does nothing. A handle serves one thread at a time.
 *
 * Host objects. The bitmap and the string list come from the host kit
 * (quilt/host.h). The host makes, owns and frees them; the library uses
 * them only during a call.
 *
 * Strings. Strings passed in are NUL-terminated 8-bit strings, read during
 * the call; where an export allows null, null counts as the empty string.
 * Strings passed out are copied with their NUL into a caller buffer whose
 * size the export states; no length is passed and nothing is truncated.
 *
 * Flags. A quilt_flag is a full 32-bit argument of which only the low
 * 8 bits are read: nonzero means true, so 0x100 is false and 1 or 2 true.
 *
 * Units. Angles are degrees (north and east positive) in single precision;
 * pixels are global pixel coordinates of the world map at a zoom level,
 * x east and y south; ground resolutions are centimetres of ground per
 * pixel. At zoom level z (from 1) the map has 2^(z-1) tiles of 256 x 256
 * pixels per side.
 *
 * Results. Failures come back only as results: -1, null, or nothing for
 * exports without a result. Fetches return 1 (the tile file was present),
 * 0 (downloaded) or -1 (missing). Nothing is logged, no error state is kept
 * between calls and no exception reaches the caller.
 *
 * Threads. The library starts no thread and takes no lock. Every export
 * runs to completion on the calling thread, blocking during downloads. The
 * geometry exports are re-entrant; the others may run at once as long as no
 * handle, session-handle variable, cache file, bookmark file or tile path
 * is used by two calls at the same time.
 */
#ifndef QUILT_QUILT_H
#define QUILT_QUILT_H

#include <stdint.h>

#if defined(_WIN32)
#define QUILT_API
#else
#define QUILT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A boolean argument: only the low 8 bits count. */
typedef int32_t quilt_flag;

typedef struct quilt_session quilt_session;     /* an HTTP session */
typedef struct quilt_cache quilt_cache;         /* an open compact cache */
typedef struct quilt_bookmarks quilt_bookmarks; /* a bookmark list */

struct quilt_bitmap;      /* host kit: the host bitmap */
struct quilt_string_list; /* host kit: the host's string list */

/* ---- Information ------------------------------------------------------ */

/* Copies the 27 bytes of the banner "Quilt Atlas Library v.1.00" and its NUL
   into buffer (at least 27 bytes), writing nothing else. Returns buffer. */
QUILT_API char* _quiltdllinfo(char* buffer);

/* ---- Geometry --------------------------------------------------------- */

/* Latitude and longitude to the global pixel at a zoom level; writes *x, then
   *y. A zoom level outside 1..31 gives (0, 0). Pixels beyond the 32-bit
   range saturate; a latitude within about 0.014 degrees of a pole gives the
   most negative (north) or most positive (south) y. */
QUILT_API void _GetBitmapCoord(int32_t* x, int32_t* y, float latitude, float longitude,
                               int32_t zoom);

/* Global pixel to the latitude and longitude of its north-west corner;
   writes *longitude, then *latitude. A zoom level outside 1..31 gives 0, 0. */
QUILT_API void _GetAngleCoord(float* latitude, float* longitude, int32_t x, int32_t y,
                              int32_t zoom);

/* Global pixel to its tile (column, row) and the offset inside that tile,
   flooring toward minus infinity. zoom is not read. */
QUILT_API void _GetBlockNum(int32_t* column, int32_t* row, int32_t* offset_x, int32_t* offset_y,
                            int32_t x, int32_t y, int32_t zoom);

/* Ground resolution in centimetres per pixel at a latitude and zoom level.
   longitude is not read. A zoom level outside 1..31 gives 0. */
QUILT_API int32_t _GetDiscret(float latitude, float longitude, int32_t zoom);

/* Writes the quadtree tile name of (column, row) at a zoom level, with its
   NUL, into name (at least zoom + 1 bytes). Columns wrap around the map,
   rows saturate at its edges. A zoom level outside 1..31 writes only the
   NUL. */
QUILT_API void _GetBlockName(int32_t column, int32_t row, int32_t zoom, char* name);

/* ---- Download --------------------------------------------------------- */

/* Fetches the satellite tile (column, row, zoom) into the tile store below
   root (root/zoom/name.jpg) through the session in *session, which the first
   call that needs one makes from proxy ("host:port:user:password"; no ":"
   means direct). Returns 1 when the file was there (and force is false, or
   download is false), 0 when it was downloaded, -1 when it is missing. server
   picks tile server server & 3; version goes into the URL. A download counts
   only when the whole body (at most 4 MiB) arrived and begins with the JPEG
   (FF D8 FF E0) or PNG signature; only then is the tile file replaced, in one
   rename, so a failed download leaves an older file as it was. Zoom levels
   outside 1..27 and a null session give -1. root and proxy may be null. */
QUILT_API int32_t _GetBlockImageFromHTTPEX(quilt_session** session, int32_t column, int32_t row,
                                           int32_t zoom, const char* root, int32_t version,
                                           quilt_flag force, quilt_flag download, const char* proxy,
                                           int32_t server);

/* The same for a map tile (root/zoom/name.png); version is not read. */
QUILT_API int32_t _GetBlockMapFromHTTPEX(quilt_session** session, int32_t column, int32_t row,
                                         int32_t zoom, const char* root, int32_t version,
                                         quilt_flag force, quilt_flag download, const char* proxy,
                                         int32_t server);

/* Releases the session in *session and sets *session to null. Does nothing
   when session is null. */
QUILT_API void _CloseHTTP(quilt_session** session);

/* _GetBlockImageFromHTTPEX through a session made and released inside the
   call (a new connection for every download). */
QUILT_API int32_t _GetBlockImageFromHTTP(int32_t column, int32_t row, int32_t zoom,
                                         const char* root, int32_t version, quilt_flag force,
                                         quilt_flag download, const char* proxy, int32_t server);

/* ---- Compact cache ---------------------------------------------------- */

/* Opens a compact cache file without sharing and loads its index. Returns a
   handle, or null when the file can't be opened, is held by another opener,
   or is not a complete compact cache. */
QUILT_API quilt_cache* _ConnectToCashe(const char* path);

/* Closes the cache and frees its handle. Does nothing when cache is null. */
QUILT_API void _DisconnectCashe(quilt_cache* cache);

/* ---- Mosaic ----------------------------------------------------------- */

/* Sizes bitmap to 256 pixels per tile of the rectangle of tiles from
   (first_column, first_row) to (last_column, last_row) inclusive, and draws
   each tile of zoom level zoom into its square: from cache when it is not
   null, else from the tile store below root through _GetBlockImageFromHTTP
   (with version, force, download and proxy). A missing tile is filled with
   the enlarged part of its nearest coarser ancestor (each ancestor pixel
   repeated over a square block). Squares off the map cost no fetch; squares
   that get no tile, or whose tile doesn't decode, keep what the bitmap held.
   When the bitmap can't take the extent nothing is drawn or fetched. At
   most zoom level 27 is fetched or looked up; finer levels count as missing.
   Returns 0. */
QUILT_API int32_t _CreateRectangleBitmap(int32_t first_column, int32_t first_row,
                                         int32_t last_column, int32_t last_row, int32_t zoom,
                                         quilt_cache* cache, const char* root, int32_t version,
                                         struct quilt_bitmap* bitmap, quilt_flag force,
                                         quilt_flag download, const char* proxy);

/* Draws into bitmap, at (0, 0) and width x height pixels, the map window whose
   top-left corner is (latitude, longitude), at resolution centimetres per
   pixel, composed from the tiles of zoom level zoom as _CreateRectangleBitmap
   does. The bitmap is not resized. The window is scaled with an area
   filter: exact at the native resolution, each output pixel the average of
   the pixels it covers when reducing, pixels repeated when enlarging.
   Nothing is drawn and nothing is fetched when width, height or resolution
   is 0 or below, when the native resolution at the point and zoom level
   (_GetDiscret) is 0 or below (deep zoom levels, near and beyond the poles,
   zoom levels outside 1..31), or when the window's tiles don't fit a
   bitmap. Returns 0. */
QUILT_API int32_t _CreateRectangleBitmapDiscret(float latitude, float longitude, int32_t width,
                                                int32_t height, int32_t resolution, int32_t zoom,
                                                quilt_cache* cache, const char* root,
                                                int32_t version, struct quilt_bitmap* bitmap,
                                                quilt_flag force, quilt_flag download,
                                                const char* proxy);

/* ---- Compact cache builder ------------------------------------------- */

/* Packs the tiles of the tile store below root (folders root/1 to root/20; a
   file's tile name is its name less the last 4 characters) into the compact
   cache file at cache_path, creating it, or extending it with the tiles it
   lacks. Returns 0, or -1 when the file can't be created or opened or is not
   a complete compact cache (then nothing is written), or when its index
   can't be written (then the file says index offset 0 and is refused until
   it is deleted and built again). */
QUILT_API int32_t _CreateCompactCashe(const char* root, const char* cache_path);

/* ---- Bookmarks -------------------------------------------------------- */

/* Opens the bookmark file at path, or creates it with an empty list when no
   file is there. Never returns null: a file that can't be opened for reading
   and writing without sharing, or is not a bookmark file, gives an empty
   list. The path is remembered for _NavigateClose. */
QUILT_API quilt_bookmarks* _NavigateOpen(const char* path);

/* Writes the list to its file, replacing whatever file is there, and frees
   the handle. The new file is written beside the old one and renamed over
   it only when complete; a file that is read-only or held by another opener
   stays unchanged. Failures are not reported. Does nothing when bookmarks is
   null. */
QUILT_API void _NavigateClose(quilt_bookmarks* bookmarks);

/* Inserts a bookmark at position (0 to the count), its name cut to 255
   characters; name may be null (empty). Returns position, or -1 with nothing
   inserted when position is outside 0 to the count. */
QUILT_API int32_t _AddNavigateBookmark(quilt_bookmarks* bookmarks, int32_t position, int32_t first,
                                       int32_t second, const char* name);

/* Deletes the bookmark at position; a position outside the list does
   nothing. */
QUILT_API void _DeleteNavigateBookmark(quilt_bookmarks* bookmarks, int32_t position);

/* Writes the bookmark at position (0 to the count - 1) to *first, *second and
   name (at least 256 bytes, the name and its NUL). Returns name; returns null
   and writes nothing when position is outside the list. */
QUILT_API char* _GetNavigateBookmark(quilt_bookmarks* bookmarks, int32_t position, int32_t* first,
                                     int32_t* second, char* name);

/* Clears strings and adds every bookmark's name in list order. Returns the
   number of bookmarks. */
QUILT_API int32_t _GetBookMarkList(quilt_bookmarks* bookmarks, struct quilt_string_list* strings);

#ifdef __cplusplus
}
#endif

#endif /* QUILT_QUILT_H */
