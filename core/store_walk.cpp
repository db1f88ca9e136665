/*
 * Judges files of a tile store by name and place, hands each verdict to a visitor as it walks the
 * folders, and tells a store's layout from the tiles it finds. JudgeTileFile applies the layout's
 * own rules, JudgePackedFile then narrows its verdict to what a cache key and entry can hold, and
 * LeftOutReason puts a refusal into words. WalkStore and DetectLayout read folders through a
 * callback that returns false to stop that one folder. A verdict views the judged name without
 * owning it, so it must not outlive the entry it came from.
 */
#include "core/store_walk.h"

#include <limits>

#include "core/cache_format.h"
#include "core/text.h"
#include "core/web_numbering.h"

namespace quilt::core {
namespace {

bool IsDots(std::string_view name) { return name == "." || name == ".."; }

bool HasUpperCase(std::string_view name) {
  for (const char c : name)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

// Only wording for LeftOutReason: LayoutHolds decides what is accepted, so the two must be kept in
// step.
std::string_view ExtensionsOf(StoreLayout layout) {
  return layout == StoreLayout::kQuilt ? ".jpg or .png" : ".jpg, .png or .webp";
}

// The name of a file as the walk reports it: the path below the root.
std::string Example(const std::string& path, const StoreFileVerdict& verdict, std::int64_t size) {
  return path + " (" + LeftOutReason(verdict, size) + ")";
}

// A listing handed over entry by entry.
EachInFolder EachOf(const ListFolder& list) {
  // The listing is captured by reference, so the result must not outlive it; the overloads below
  // use it only within one call. A folder is listed whole before its first entry is handed over,
  // so stopping early saves visits but no reading.
  return [&list](const std::string& path, const std::function<bool(const FolderEntry&)>& take) {
    for (const FolderEntry& entry : list(path))
      if (!take(entry)) return;
  };
}

}  // namespace

bool FitsEntrySize(std::int64_t size) {
  return size >= 0 && size <= std::numeric_limits<std::int32_t>::max();
}

// Checks run in a fixed order and the first that fails names the fate. The layout, name and folder
// number are filled in before any check, because LeftOutReason needs them for refused files.
StoreFileVerdict JudgeTileFile(StoreLayout layout, std::string_view zoom_folder,
                               std::string_view column_folder, const StoreFile& file) {
  StoreFileVerdict v;
  v.layout = layout;
  v.tile_name = TileNameOfFile(file.name);
  const std::optional<std::int64_t> folder = CanonicalDecimal(zoom_folder);
  // -1 stands for a folder name that is no plain decimal or lies above kMaxZoom; testing the limit
  // first also keeps the narrowing cast in range.
  v.folder_zoom = folder && *folder <= kMaxZoom ? static_cast<std::int32_t>(*folder) : -1;
  const std::string_view extension = file.name.substr(v.tile_name.size());
  const TileFormat format = FormatOfExtension(extension);
  const auto fate = [&](StoreFileFate f) {
    v.fate = f;
    return v;
  };
  // Folders go first, so one named like a tile (tq.jpg) is passed over and not reported as a file
  // that isn't plain.
  if (IsDots(file.name) || file.is_directory) return fate(StoreFileFate::kFolder);
  if (!file.is_regular) return fate(StoreFileFate::kNotPlainFile);
  if (layout == StoreLayout::kQuilt) {
    // The name is tested before its case, so capitals are blamed only in what is otherwise a tile
    // name.
    if (!IsTileName(v.tile_name)) return fate(StoreFileFate::kNotTileName);
    if (HasUpperCase(v.tile_name)) return fate(StoreFileFate::kNotLowerCase);
    if (!LayoutHolds(layout, format)) return fate(StoreFileFate::kNotTileExtension);
    const std::optional<TileIndex> tile = TileOfName(v.tile_name);
    // A name that yields no tile ends here too, as does one in a folder of another level.
    // JudgePackedFile counts on this fate to find names too long for a key.
    if (!column_folder.empty() || !tile || tile->zoom != v.folder_zoom)
      return fate(StoreFileFate::kWrongFolder);
    v.tile = *tile;
  } else {
    const std::optional<std::int64_t> row = CanonicalDecimal(v.tile_name);
    if (!row) return fate(StoreFileFate::kNotTileName);
    if (!LayoutHolds(layout, format)) return fate(StoreFileFate::kNotTileExtension);
    const std::optional<std::int64_t> column = CanonicalDecimal(column_folder);
    if (!column) return fate(StoreFileFate::kWrongFolder);
    // FromWeb refuses any z beyond 30 and anything off that z's map.
    const auto z = static_cast<std::int32_t>(v.folder_zoom);
    // The range test guards the shift, which is undefined for a negative count; an unusable z gets
    // a side of 0.
    const std::int64_t side = v.folder_zoom >= 0 && v.folder_zoom <= 30 ? std::int64_t{1} << z : 0;
    // TMS counts rows from the south and the web from the north: at z 3 the side is 8, so TMS row
    // 2 becomes y 5. A row beyond the side turns negative and is refused as off the map.
    const std::int64_t y = layout == StoreLayout::kTms ? side - 1 - *row : *row;
    const std::optional<TileIndex> tile = FromWeb(WebTile{z, *column, y});
    if (!tile) return fate(StoreFileFate::kOffTheMap);
    v.tile = *tile;
  }
  // Set only for a tile; a refused file's verdict keeps kOther even when its extension is known.
  v.format = format;
  return fate(StoreFileFate::kTile);
}

StoreFileVerdict JudgePackedFile(StoreFileVerdict v, std::int64_t size) {
  // A Quilt name too long for a key says so, whatever folder it is in.
  const bool quilt_name = v.layout == StoreLayout::kQuilt && v.fate == StoreFileFate::kWrongFolder;
  // A file in the wrong folder has no tile set, so its letters are counted from the name. For a
  // tile of any layout the zoom level is the length of its Quilt name.
  const std::int64_t letters =
      quilt_name ? static_cast<std::int64_t>(v.tile_name.size()) : v.tile.zoom;
  if ((v.fate == StoreFileFate::kTile || quilt_name) &&
      letters > static_cast<std::int64_t>(kMaxKeyedNameLength)) {
    v.fate = StoreFileFate::kNameTooLong;
    // The zoom field carries the letter count to LeftOutReason, which prints it; with this fate it
    // is not the level of a usable tile.
    v.tile.zoom = static_cast<std::int32_t>(letters);
  } else if (v.fate == StoreFileFate::kTile) {
    // The key comes from the tile's position, not the file's name, so the same tile gets the same
    // key from a Quilt, XYZ or TMS store.
    v.key = TileKey(BlockName(v.tile.column, v.tile.row, v.tile.zoom));
    if (!FitsEntrySize(size)) v.fate = StoreFileFate::kTooLarge;
  }
  // Clears the key of a tile just found too large, so a key other than kNoKey always comes with
  // kTile.
  if (v.fate != StoreFileFate::kTile) v.key = kNoKey;
  return v;
}

// The level is passed as text so that the pack and the walk share one judge. The temporary string
// may die afterwards, since the verdict keeps only its number.
StoreFileVerdict JudgeStoreFile(const StoreFile& file, std::int32_t folder_zoom) {
  return JudgePackedFile(JudgeTileFile(StoreLayout::kQuilt, Decimal(folder_zoom), {}, file),
                         file.size);
}

// The size is read only for kTooLarge. The switch has no default, so compilers that check enum
// switches can point out a fate without a text.
std::string LeftOutReason(const StoreFileVerdict& verdict, std::int64_t size) {
  const bool quilt = verdict.layout == StoreLayout::kQuilt;
  switch (verdict.fate) {
    case StoreFileFate::kTile:
    case StoreFileFate::kFolder:
      break;
    case StoreFileFate::kNotPlainFile:
      return "not a plain file";
    case StoreFileFate::kNotTileName:
      return quilt ? "not a tile name (\"t\" and then q, r, s, t)"
                   : "not a row number (a decimal without leading zeros)";
    case StoreFileFate::kNotLowerCase:
      return "a tile name in upper case (tile names are lower case)";
    case StoreFileFate::kNotTileExtension:
      return "not a tile extension (" + std::string(ExtensionsOf(verdict.layout)) + ")";
    case StoreFileFate::kWrongFolder:
      if (quilt)
        return "a name of " + Decimal(static_cast<std::int64_t>(verdict.tile_name.size())) +
               " letters in the folder of zoom level " + Decimal(verdict.folder_zoom) +
               " (a tile's name has as many letters as its zoom level)";
      return "not in a numbered column folder (Z/X/Y.ext)";
    case StoreFileFate::kOffTheMap:
      return "off the map of z " + Decimal(verdict.folder_zoom) +
             " (x and y below 2^z, z at most 30)";
    case StoreFileFate::kNameTooLong:
      return "longer than the key holds (" + Decimal(verdict.tile.zoom) + " letters, at most " +
             Decimal(static_cast<std::int64_t>(kMaxKeyedNameLength)) + ")";
    case StoreFileFate::kTooLarge:
      return "too large for a cache entry (" + Decimal(size) + " bytes, at most " +
             Decimal(std::numeric_limits<std::int32_t>::max()) + ")";
  }
  return {};
}

void WalkStore(StoreLayout layout, const std::string& root, const ListFolder& list,
               std::int32_t first_zoom, std::int32_t last_zoom,
               const std::function<bool(const WalkedFile&)>& visit) {
  WalkStore(layout, root, EachOf(list), first_zoom, last_zoom, visit);
}

// One WalkedFile is reused for the whole walk, so a visitor must copy what it keeps. Visitors also
// receive folders, with the fate kFolder, and have to pass over them.
void WalkStore(StoreLayout layout, const std::string& root, const EachInFolder& each,
               std::int32_t first_zoom, std::int32_t last_zoom,
               const std::function<bool(const WalkedFile&)>& visit) {
  // Returning false ends only the folder being read; this flag carries the stop out to the
  // enclosing folder and the zoom loop.
  bool stopped = false;
  WalkedFile walked;
  const auto judge = [&](const std::string& folder, std::string_view zoom_folder,
                         std::string_view column_folder, const FolderEntry& entry) {
    walked.path = JoinPath(folder, entry.name);
    walked.size = entry.size;
    walked.verdict =
        JudgeTileFile(layout, zoom_folder, column_folder,
                      StoreFile{entry.name, entry.is_directory, entry.is_regular, entry.size});
    stopped = !visit(walked);
    return !stopped;
  };
  for (std::int32_t zoom = first_zoom; zoom <= last_zoom && !stopped; ++zoom) {
    const std::string folder = ZoomFolder(layout, root, zoom);
    // Levels count from one more than the web's z, so level 5 is judged as folder "4" in XYZ and
    // TMS.
    const std::string number = Decimal(layout == StoreLayout::kQuilt ? zoom : zoom - 1);
    each(folder, [&](const FolderEntry& entry) {
      // In XYZ and TMS a file straight in a z folder is judged with no column, so it is reported
      // with a reason and not silently skipped.
      if (layout == StoreLayout::kQuilt || !entry.is_directory)
        return judge(folder, number, {}, entry);
      // Entering these would walk the z folder again or climb to the root. Other folders are
      // entered whatever their name, so that files in a misnamed column are reported.
      if (IsDots(entry.name)) return true;
      const std::string column = JoinPath(folder, entry.name);
      each(column,
           [&](const FolderEntry& file) { return judge(column, number, entry.name, file); });
      return !stopped;
    });
  }
}

LayoutDetection DetectLayout(const std::string& root, const ListFolder& list) {
  return DetectLayout(root, EachOf(list));
}

// Looks in each numbered folder for Quilt tiles straight inside and for XYZ tiles one folder
// deeper, keeping the first path of each. Reading stops early only once an XYZ tile is found, so
// the file count is complete whenever it is used, which is when no tile was found.
LayoutDetection DetectLayout(const std::string& root, const EachInFolder& each) {
  LayoutDetection found;
  std::string quilt, xyz;  // a tile of each layout, when one is there
  std::int64_t files = 0, numbered = 0, entries = 0;
  std::vector<std::string> examples;
  const auto seen = [&](const std::string& path, const StoreFileVerdict& verdict,
                        std::int64_t size) {
    ++files;
    if (verdict.fate == StoreFileFate::kTile) return true;
    if (examples.size() < 3) examples.push_back(Example(path, verdict, size));
    return false;
  };
  each(root, [&](const FolderEntry& top) {
    // Not counted as entries, so a root listing nothing else still comes out as empty.
    if (IsDots(top.name)) return true;
    ++entries;
    const std::string path = JoinPath(root, top.name);
    if (!top.is_directory) {
      ++files;
      if (examples.size() < 3) examples.push_back(path + " (not in a numbered folder)");
      return true;
    }
    if (!CanonicalDecimal(top.name)) return true;
    ++numbered;
    each(path, [&](const FolderEntry& entry) {
      if (IsDots(entry.name)) return true;
      const std::string inner = JoinPath(path, entry.name);
      const StoreFile file{entry.name, entry.is_directory, entry.is_regular, entry.size};
      if (!entry.is_directory) {
        if (seen(inner, JudgeTileFile(StoreLayout::kQuilt, top.name, {}, file), entry.size) &&
            quilt.empty())
          quilt = inner;
        return true;
      }
      // One column folder with a tile is enough for this z folder.
      if (!xyz.empty() || !CanonicalDecimal(entry.name)) return true;
      // Stops at the first tile. As the found path is shared by all z folders, no later column
      // folder is opened, while Quilt tiles are still looked for so that a mixed store is noticed.
      each(inner, [&](const FolderEntry& leaf) {
        if (IsDots(leaf.name) || leaf.is_directory) return true;
        const StoreFile row{leaf.name, false, leaf.is_regular, leaf.size};
        const std::string leaf_path = JoinPath(inner, leaf.name);
        if (!seen(leaf_path, JudgeTileFile(StoreLayout::kXyz, top.name, entry.name, row),
                  leaf.size))
          return true;
        xyz = leaf_path;
        return false;
      });
      return true;
    });
    return true;
  });
  // Each case relies on those above it having failed: a file count here means files without a
  // tile, and a folder count means zoom folders in which no file was met.
  if (!quilt.empty() && !xyz.empty()) {
    found.problem = "holds tiles of both Quilt's layout (" + quilt + ") and an XYZ tree (" + xyz +
                    "); --layout names the one to read";
  } else if (!quilt.empty()) {
    found.layout = StoreLayout::kQuilt;
  } else if (!xyz.empty()) {
    found.layout = StoreLayout::kXyz;
  } else if (files > 0) {
    found.problem = NoTileProblem(files, std::nullopt, examples);
  } else if (numbered > 0) {
    found.problem =
        "its numbered folders hold no file, so nothing tells its layout; --layout quilt, xyz or "
        "tms names it";
  } else if (entries > 0) {
    found.problem = "holds no numbered zoom folder and no file; not a tile store";
  } else {
    found.empty = true;
  }
  return found;
}

// Without a layout the text speaks of a known layout, as DetectLayout needs when none was named.
// Without examples it ends before the colon.
std::string NoTileProblem(std::int64_t files, std::optional<StoreLayout> layout,
                          const std::vector<std::string>& examples) {
  std::string text = Decimal(files) + (files == 1 ? " file" : " files") + ", none a tile of " +
                     (layout ? "the " + std::string(LayoutName(*layout)) + " layout"
                             : std::string("a known layout"));
  for (std::size_t i = 0; i < examples.size(); ++i) text += (i == 0 ? ": " : ", ") + examples[i];
  return text;
}

}  // namespace quilt::core
