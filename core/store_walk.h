// Which files of a tile store are tiles (core/tile_store.h has the layouts),
// what layout a store has, and the walk over its files. A file is a tile
// only when its whole path says so: a known extension the layout holds, in
// lower case; in Quilt's layout a lower-case tile name as long as its zoom
// folder's level; in XYZ and TMS a decimal row in a decimal column folder of
// a decimal z folder, on the map of that z. Anything else is left out with
// its reason, so junk (NAME.tmp, desktop.ini, TQQR.jpg, a name in the wrong
// folder) never takes a tile's place.
//
// The walk that packs a Quilt store into a compact cache goes through zoom
// folders kFirstPackedZoom to kLastPackedZoom in turn, each file in listing
// order; where two true tiles share a name (tq.jpg and tq.png: a cache key
// has no kind) the first listed wins. The library's builder and `quilt
// pack`'s plan both judge files with JudgeStoreFile, so they agree.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cache_format.h"
#include "core/limits.h"
#include "core/tile_format.h"
#include "core/tile_name.h"
#include "core/tile_store.h"

namespace quilt::core {

inline constexpr std::int32_t kFirstPackedZoom = kMinZoom;
inline constexpr std::int32_t kLastPackedZoom = kMaxCacheZoom;

// A tile's size fits an entry's signed 32-bit size field: below 2 GiB.
bool FitsEntrySize(std::int64_t size);

// A file of a store's folder as the listing gives it.
struct StoreFile {
  std::string_view name;
  bool is_directory = false;
  bool is_regular = false;  // a plain file (after links)
  std::int64_t size = 0;
};

enum class StoreFileFate {
  kTile,              // a tile of the layout (for the pack: under `key`, unless a file
                      // listed before it took the key)
  kFolder,            // a folder, "." or "..": not a file, passed over without a word
  kNotPlainFile,      // a pipe, socket or device (opening a pipe would block)
  kNotTileName,       // Quilt: the name before the extension isn't "t" then q r s t;
                      // XYZ, TMS: it isn't a decimal row
  kNotLowerCase,      // a tile name with upper-case letters (names are lower case)
  kNotTileExtension,  // not a lower-case extension the layout holds
  kWrongFolder,       // Quilt: a name of another level than its folder's; XYZ, TMS:
                      // not inside a decimal column folder
  kOffTheMap,         // XYZ, TMS: x or y is 2^z or more
  kNameTooLong,       // the pack: a tile name of more letters than a key holds
  kTooLarge,          // the pack: 2 GiB or more, which no entry size holds
};

struct StoreFileVerdict {
  StoreFileFate fate = StoreFileFate::kTile;
  StoreLayout layout = StoreLayout::kQuilt;
  std::int64_t key = kNoKey;               // the pack's tile key for kTile
  std::string_view tile_name;              // the name before its extension
  TileIndex tile;                          // for kTile
  TileFormat format = TileFormat::kOther;  // the extension's
  std::int32_t folder_zoom = 0;            // the zoom folder's number, as the layout counts
};

// The verdict on a file in a layout's folders: `zoom_folder` is the name of
// the folder below the root (Quilt's zoom level, or the web's z) and
// `column_folder` the one below that (XYZ and TMS; empty for a file straight
// in a zoom folder). Sizes are no concern here.
StoreFileVerdict JudgeTileFile(StoreLayout layout, std::string_view zoom_folder,
                               std::string_view column_folder, const StoreFile& file);

// The pack's verdict on a file the walk judged, in any layout: a tile whose
// name fits a key (a Quilt name too long for one says so in whatever folder
// it is) and whose size fits an entry; `key` is set for kTile.
StoreFileVerdict JudgePackedFile(StoreFileVerdict verdict, std::int64_t size);
// That on a file of zoom folder `folder_zoom` of a Quilt store.
StoreFileVerdict JudgeStoreFile(const StoreFile& file, std::int32_t folder_zoom);

// Why a file is left out, in words; empty for kTile and kFolder.
std::string LeftOutReason(const StoreFileVerdict& verdict, std::int64_t size);

// One entry of a folder, as a caller's listing gives it.
struct FolderEntry {
  std::string name;
  std::int64_t size = 0;
  bool is_directory = false;
  bool is_regular = false;
};
// Lists a folder, in the order the walk takes it; empty when it is missing.
using ListFolder = std::function<std::vector<FolderEntry>(const std::string& path)>;

// A ListFolder over any listing whose entries have the same four fields.
template <class List>
ListFolder ListingOf(List list) {
  return [list](const std::string& path) {
    std::vector<FolderEntry> entries;
    for (auto& entry : list(path))
      entries.push_back(
          FolderEntry{std::move(entry.name), entry.size, entry.is_directory, entry.is_regular});
    return entries;
  };
}

// A file the walk met: its path (the root joined with the folders and its
// name), size and verdict.
struct WalkedFile {
  std::string path;
  std::int64_t size = 0;
  StoreFileVerdict verdict;  // its tile_name views this file's name: copy what outlives the visit
};

// Visits each file of the layout's folders below `root` for Quilt zoom
// levels first_zoom..last_zoom (XYZ and TMS: z first_zoom - 1 .. last_zoom
// - 1): zoom folders in ascending order, their files (and in XYZ and TMS
// their column folders' files) in listing order. Folders of other names are
// not entered; folders below a column folder are passed over. The walk
// stops when `visit` returns false.
void WalkStore(StoreLayout layout, const std::string& root, const ListFolder& list,
               std::int32_t first_zoom, std::int32_t last_zoom,
               const std::function<bool(const WalkedFile&)>& visit);
// The same walk over a listing that hands each entry over as it is read
// (stopping when told to), so that no folder's list is held.
using EachInFolder = std::function<void(const std::string& path,
                                        const std::function<bool(const FolderEntry&)>& visit)>;
void WalkStore(StoreLayout layout, const std::string& root, const EachInFolder& each,
               std::int32_t first_zoom, std::int32_t last_zoom,
               const std::function<bool(const WalkedFile&)>& visit);

// The layout of a store, told by what its root holds. Numbered folders
// (decimal names) below the root are zoom folders. The store is Quilt's when
// one holds a tile of Quilt's layout straight in it (5/trtqr.jpg), XYZ when
// one holds a numbered folder holding a tile of the XYZ layout (4/9/5.png);
// TMS looks the same as XYZ, so only --layout tms names it. Refused, with the
// reason in `problem`: a store holding tiles of both layouts, one whose
// numbered folders hold no file at all (nothing tells the layout), and one
// whose files are no tile of either layout. A root that holds nothing is
// `empty`: it has no layout and no problem.
struct LayoutDetection {
  std::optional<StoreLayout> layout;
  bool empty = false;
  std::string problem;  // starts lower case, to follow "ROOT: "
};
LayoutDetection DetectLayout(const std::string& root, const ListFolder& list);
LayoutDetection DetectLayout(const std::string& root, const EachInFolder& each);

// "N files, none a tile of the LAYOUT layout: PATH (REASON), ..." for a
// store whose walk met files but no tile; `examples` holds up to three
// "PATH (REASON)" texts.
std::string NoTileProblem(std::int64_t files, std::optional<StoreLayout> layout,
                          const std::vector<std::string>& examples);

}  // namespace quilt::core
