// One scenario of calls through the 21 exports, built for Linux and for
// Windows; differential_test.py runs both and compares what they print and
// the files they write. Only the public headers: this is a host.
//
//   quilt_scenario run FIXTURES WORK PROXY   every family of calls
//   quilt_scenario read DIR OUT              reads DIR/tiles.qcf and DIR/marks.qbm
//
// Bitmaps go to WORK/<name>.raw (width, height, then 0xAARRGGBB pixels, all
// little-endian) so the driver can compare pixels with a tolerance.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quilt/host.hpp"
#include "quilt/quilt.h"

namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Puts the platform's separator between the parts without looking for one already there, so a
// directory argument that ends in a separator yields a doubled one.
std::string Join(const std::string& a, const std::string& b) { return a + kSeparator + b; }

// Floats are printed as their bit patterns, so the two builds are compared exactly and no decimal
// rounding can hide a last-bit difference: 0.5f prints as 3f000000. The memcpy reads the bits
// without breaking the aliasing rules.
std::uint32_t Bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// FNV-1a over a file's bytes; "absent" when it can't be read.
std::string FileDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "absent";
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::uint64_t hash = 14695981039346656037ull;
  // Without the cast, a byte of 0x80 or more would sign-extend where char is signed and flip the
  // upper 56 bits of the hash too. The unsigned 64-bit product wraps, so both builds get the same
  // value. An empty file keeps the starting value and prints as 0 bytes, which stays distinct from
  // "absent".
  for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char text[64];
  std::snprintf(text, sizeof text, "%zu bytes %016llx", bytes.size(),
                static_cast<unsigned long long>(hash));
  return text;
}

// A cache file's size; its tiles lie in the order the system lists the
// store, so the driver compares caches by their entries, not their bytes.
std::string CacheSize(const std::string& path) {
  std::error_code error;
  // The error_code overload reports a missing file through error instead of throwing, so the run
  // goes on and prints "absent".
  const auto size = fs::file_size(path, error);
  return error ? "absent" : std::to_string(size) + " bytes";
}

// Writes an 8-byte header and then the rows from 0 down, each fetched through quilt_bitmap_row, so
// nothing is assumed about how rows lie in memory relative to each other. A 300 by 200 bitmap
// gives 8 + 300 * 200 * 4 = 240008 bytes. The integers go out in the host's own byte order, so the
// little-endian format holds on little-endian hosts.
void SaveRaw(const quilt::Bitmap& bitmap, const std::string& work, const std::string& name) {
  std::ofstream out(Join(work, name + ".raw"), std::ios::binary);
  const std::uint32_t extent[2] = {static_cast<std::uint32_t>(bitmap.Width()),
                                   static_cast<std::uint32_t>(bitmap.Height())};
  out.write(reinterpret_cast<const char*>(extent), sizeof extent);
  for (int32_t y = 0; y < bitmap.Height(); ++y) {
    out.write(reinterpret_cast<const char*>(quilt_bitmap_row(bitmap.get(), y)),
              static_cast<std::streamsize>(bitmap.Width()) * 4);
  }
  std::printf("bitmap %s %dx%d\n", name.c_str(), bitmap.Width(), bitmap.Height());
}

void Geometry() {
  char banner[40];
  std::printf("banner %s\n", _quiltdllinfo(banner));
  // The values run up to and past 85.0511 degrees, where the square Web Mercator map ends, and lie
  // close on both sides of the equator, where rounding could choose a different pixel.
  const float latitudes[] = {-89.9f, -85.0511f, -60.5f, -33.3f,   -10.0f, -0.001f,  0.0f,
                             0.001f, 12.34f,    45.0f,  51.4779f, 66.6f,  85.0511f, 89.9f};
  const float longitudes[] = {-180.0f, -179.999f, -123.4f, -45.0f, -0.5f,   0.0f,
                              0.5f,    30.25f,    90.0f,   135.7f, 179.999f};
  // 13 zooms, 14 latitudes and 11 longitudes print 2002 lines. Zooms 31 and 32 lie beyond the 27
  // that the fetch exports serve, so the arithmetic is compared there as well.
  for (int32_t zoom : {1, 2, 3, 5, 8, 11, 14, 17, 20, 23, 27, 31, 32}) {
    for (float latitude : latitudes) {
      for (float longitude : longitudes) {
        // Starting from zero keeps the printed line the same from run to run even for an output
        // that a call leaves unwritten.
        int32_t x = 0, y = 0, column = 0, row = 0, dx = 0, dy = 0;
        float back_latitude = 0, back_longitude = 0;
        _GetBitmapCoord(&x, &y, latitude, longitude, zoom);
        // The inverse and the tile split below both start from the x and y just computed, not from
        // the angles. A difference in the first call can therefore carry into the rest of the
        // line, so read a mismatch from the left.
        _GetAngleCoord(&back_latitude, &back_longitude, x, y, zoom);
        _GetBlockNum(&column, &row, &dx, &dy, x, y, zoom);
        std::printf("geo z%d %08x %08x -> %d %d back %08x %08x tile %d %d +%d %d res %d\n", zoom,
                    Bits(latitude), Bits(longitude), x, y, Bits(back_latitude),
                    Bits(back_longitude), column, row, dx, dy,
                    _GetDiscret(latitude, longitude, zoom));
      }
    }
  }
  // Map tiles are mixed with ones off the map, such as (9, 9) at zoom 3, where a side has 2^(3-1)
  // = 4 tiles, and with negative positions and the zooms 0, 31 and 32.
  const int32_t tiles[][3] = {{0, 0, 1},  {1, 0, 2},  {3, 2, 3},        {-1, 0, 3},
                              {9, 9, 3},  {5, -7, 4}, {12345, 678, 20}, {-5, 99999, 23},
                              {0, 0, 31}, {0, 0, 0},  {1, 1, 32}};
  for (const auto& t : tiles) {
    char name[40];
    std::memset(name, '#', sizeof name);
    _GetBlockName(t[0], t[1], t[2], name);
    std::printf("name %d %d z%d %s\n", t[0], t[1], t[2], name);
  }
}

// The tile file a fetch writes, by its path below root.
void Fetches(const std::string& work, const std::string& proxy) {
  const std::string root = Join(work, "fetched");
  fs::create_directories(root);
  // The proxy string is host:port:user:password, and the password takes everything after the
  // fourth colon. Here the user is "user" and the password is "pa:ss", its own colon included.
  const std::string credentials = proxy + ":user:pa:ss";
  quilt_session* session = nullptr;
  // The proxy server answers by column: see differential_test.py.
  for (int32_t column = 0; column < 8; ++column) {
    // The first pass finds a null session and makes one with these credentials; later passes reuse
    // it. The column doubles as the server counter.
    const int32_t got = _GetBlockImageFromHTTPEX(&session, column, 0, 4, root.c_str(), 7, 0, 1,
                                                 credentials.c_str(), column);
    // A name has one letter per zoom level, so zoom 4 needs four letters and the terminator, which
    // fit in 8 bytes.
    char name[8];
    _GetBlockName(column, 0, 4, name);
    std::printf("fetch ex %d -> %d %s\n", column, got,
                FileDigest(Join(Join(root, "4"), std::string(name) + ".jpg")).c_str());
  }
  // Two Content-Length headers that disagree: the length can't be known.
  std::printf(
      "fetch ex conflicting lengths -> %d\n",
      _GetBlockImageFromHTTPEX(&session, 0, 1, 4, root.c_str(), 7, 0, 1, credentials.c_str(), 0));
  // Once column 0's download above has written its tile, this call finds the file and returns 1
  // without a request. The empty proxy string changes nothing here or below: the open session
  // keeps the proxy it was made with.
  std::printf("fetch ex present %d\n",
              _GetBlockImageFromHTTPEX(&session, 0, 0, 4, root.c_str(), 7, 0, 1, "", 0));
  std::printf("fetch ex forced %d\n",
              _GetBlockImageFromHTTPEX(&session, 0, 0, 4, root.c_str(), 8, 1, 1, "", 1));
  std::printf("fetch map %d\n",
              _GetBlockMapFromHTTPEX(&session, 2, 1, 3, root.c_str(), 9, 0, 1, "", 2));
  std::printf("map file %s\n", FileDigest(Join(Join(root, "3"), "tqr.png")).c_str());
  _CloseHTTP(&session);
  std::printf("closed %s\n", session == nullptr ? "null" : "set");
  // One-shot fetches through a proxy without credentials.
  const std::string plain = proxy + ":";
  // The colon that ends the plain string is needed, because a port counts only when a colon
  // follows it. Without it the session would connect to port 0.
  for (int32_t column = 0; column < 2; ++column) {
    std::printf("fetch once %d -> %d\n", column,
                _GetBlockImageFromHTTP(column, 1, 2, root.c_str(), 3, 0, 1, plain.c_str(), 0));
  }
  std::printf("fetch once absent, no download %d\n",
              _GetBlockImageFromHTTP(1, 1, 5, root.c_str(), 3, 0, 0, plain.c_str(), 0));
  // A rectangle that downloads what it lacks.
  quilt::Bitmap bitmap;
  // The loop above fetched row 1 of this zoom into the same root, so tiles it managed to write
  // need no download here.
  std::printf("download rectangle %d\n",
              _CreateRectangleBitmap(0, 0, 1, 1, 2, nullptr, root.c_str(), 3, bitmap.get(), 0, 1,
                                     plain.c_str()));
  SaveRaw(bitmap, work, "download-rectangle");
}

void Caches(const std::string& fixtures, const std::string& work) {
  const std::string cache_path = Join(work, "tiles.qcf");
  std::printf("build %d\n",
              _CreateCompactCashe(Join(fixtures, "store").c_str(), cache_path.c_str()));
  std::printf("cache %s\n", CacheSize(cache_path).c_str());
  std::printf("extend %d\n",
              _CreateCompactCashe(Join(fixtures, "more").c_str(), cache_path.c_str()));
  std::printf("cache %s\n", CacheSize(cache_path).c_str());
  // The same folder is added a second time, so the size printed next shows whether repeated tiles
  // make the cache grow.
  std::printf("extend again %d\n",
              _CreateCompactCashe(Join(fixtures, "more").c_str(), cache_path.c_str()));
  std::printf("cache %s\n", CacheSize(cache_path).c_str());
  // This writes to a path of its own, so the cache built above is untouched for the reads that
  // follow. With no tiles there is no listing order to vary, which is why the result can be
  // digested byte for byte.
  std::printf("absent store %d\n",
              _CreateCompactCashe(Join(fixtures, "none").c_str(), Join(work, "empty.qcf").c_str()));
  std::printf("empty cache %s\n", FileDigest(Join(work, "empty.qcf")).c_str());

  quilt_cache* cache = _ConnectToCashe(cache_path.c_str());
  // The first connection is still open here, so this shows what a second one to the same file
  // gets.
  std::printf("connect %s, second %s\n", cache != nullptr ? "ok" : "null",
              _ConnectToCashe(cache_path.c_str()) != nullptr ? "ok" : "null");
  std::printf("connect not a cache %s\n",
              _ConnectToCashe(Join(fixtures, "store").c_str()) != nullptr ? "ok" : "null");
  {
    quilt::Bitmap bitmap;
    bitmap.SetBrushColor(0xFF102030u);
    // At zoom 4 a side has 2^(4-1) = 8 tiles, so corners 0 to 7 cover the whole map. The root is
    // null, which leaves the cache as the only source of tiles.
    _CreateRectangleBitmap(0, 0, 7, 7, 4, cache, nullptr, 0, bitmap.get(), 0, 0, nullptr);
    SaveRaw(bitmap, work, "cache-rectangle-z4");
  }
  {
    quilt::Bitmap bitmap;
    // Zoom 3 has columns and rows 0 to 3, so column -1 and row 4 of this rectangle lie off the
    // map.
    _CreateRectangleBitmap(-1, 2, 2, 4, 3, cache, nullptr, 0, bitmap.get(), 0, 0, nullptr);
    SaveRaw(bitmap, work, "cache-rectangle-edges");
  }
  struct Window {
    const char* name;
    float latitude, longitude;
    int32_t width, height, resolution_percent, zoom;
  };
  const Window windows[] = {{"window-native", 60.0f, -100.0f, 300, 200, 100, 4},
                            {"window-reduced", 70.0f, -170.0f, 200, 150, 270, 4},
                            {"window-enlarged", 40.0f, 10.0f, 256, 256, 37, 3},
                            {"window-fractional", 20.0f, -20.0f, 181, 97, 113, 4}};
  for (const Window& w : windows) {
    quilt::Bitmap bitmap;
    bitmap.SetWidth(w.width);
    bitmap.SetHeight(w.height);
    const int32_t native = _GetDiscret(w.latitude, w.longitude, w.zoom);
    // The product is taken before the division because the percentages are integers: a native
    // value of 1000 at 37 percent gives 37000 / 100 = 370, while 37 / 100 on its own would be 0.
    _CreateRectangleBitmapDiscret(w.latitude, w.longitude, w.width, w.height,
                                  native * w.resolution_percent / 100, w.zoom, cache, nullptr, 0,
                                  bitmap.get(), 0, 0, nullptr);
    SaveRaw(bitmap, work, w.name);
  }
  // The cache must stay connected until the last window is drawn; the rectangles below pass a null
  // cache and read folders instead.
  _DisconnectCashe(cache);
  {
    // Hostile and odd tiles (the JPEG fuzz corpus and crashers): the same
    // ones decode, or are refused, on both platforms.
    quilt::Bitmap bitmap;
    bitmap.SetBrushColor(0xFF00FF00u);
    _CreateRectangleBitmap(0, 0, 3, 3, 3, nullptr, Join(fixtures, "hostile").c_str(), 0,
                           bitmap.get(), 0, 0, nullptr);
    SaveRaw(bitmap, work, "hostile-rectangle");
  }
  {
    // The tile store itself, with its gaps filled from coarser levels.
    quilt::Bitmap bitmap;
    _CreateRectangleBitmap(0, 0, 7, 7, 4, nullptr, Join(fixtures, "store").c_str(), 0, bitmap.get(),
                           0, 0, nullptr);
    SaveRaw(bitmap, work, "store-rectangle-z4");
  }
}

void ListBookmarks(quilt_bookmarks* marks) {
  quilt::StringList names;
  const int32_t count = _GetBookMarkList(marks, names.get());
  std::printf("bookmarks %d:", count);
  // The loop runs over the names received, not over the returned count, so a disagreement between
  // the two shows up in the printed line.
  for (int32_t i = 0; i < names.Count(); ++i) {
    // Holds the longest name that Bookmarks adds, 255 characters, with its terminator.
    char name[256];
    int32_t first = 0, second = 0;
    _GetNavigateBookmark(marks, i, &first, &second, name);
    std::printf(" [%s %d %d]", names[i].c_str(), first, second);
  }
  std::printf("\n");
}

void Bookmarks(const std::string& work) {
  // The positions stored below include both ends of the 32-bit range. The lower one is written
  // -2147483647 - 1 because 2147483648 does not fit an int, so negating that literal would give a
  // wider type than %d-style int arguments expect.
  const std::string path = Join(work, "marks.qbm");
  quilt_bookmarks* marks = _NavigateOpen(path.c_str());
  std::printf("add %d %d %d %d %d\n", _AddNavigateBookmark(marks, 0, 1, 2, "Home"),
              _AddNavigateBookmark(marks, 0, -5, 2147483647, "Harbour, north quay"),
              _AddNavigateBookmark(marks, 2, 0, -2147483647 - 1, ""),
              _AddNavigateBookmark(marks, 9, 0, 0, "nowhere"),
              _AddNavigateBookmark(marks, 1, 42, 43, std::string(255, 'x').c_str()));
  _DeleteNavigateBookmark(marks, 3);
  _DeleteNavigateBookmark(marks, 7);
  ListBookmarks(marks);
  _NavigateClose(marks);
  std::printf("marks %s\n", FileDigest(path).c_str());
  // Opening the file again lists what was actually stored on disk, not what the first handle held
  // in memory.
  marks = _NavigateOpen(path.c_str());
  ListBookmarks(marks);
  _NavigateClose(marks);
}

// Uses the file names that Caches and Bookmarks write, so DIR can be the WORK folder of a run made
// on the other platform.
void Read(const std::string& dir, const std::string& out) {
  quilt_cache* cache = _ConnectToCashe(Join(dir, "tiles.qcf").c_str());
  std::printf("read cache %s\n", cache != nullptr ? "ok" : "null");
  quilt::Bitmap bitmap;
  _CreateRectangleBitmap(0, 0, 7, 7, 4, cache, nullptr, 0, bitmap.get(), 0, 0, nullptr);
  _DisconnectCashe(cache);
  SaveRaw(bitmap, out, "read-back");
  quilt_bookmarks* marks = _NavigateOpen(Join(dir, "marks.qbm").c_str());
  ListBookmarks(marks);
  _NavigateClose(marks);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "run") {
    Geometry();
    Caches(args[1], args[2]);
    Bookmarks(args[2]);
    Fetches(args[2], args[3]);
    // Failed calls do not change the exit code: results are only printed, and judging them is left
    // to the driver's comparison.
    return 0;
  }
  if (args.size() == 3 && args[0] == "read") {
    Read(args[1], args[2]);
    return 0;
  }
  std::fprintf(stderr, "usage: quilt_scenario run FIXTURES WORK PROXY | read DIR OUT\n");
  return 2;
}
