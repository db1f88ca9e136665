/*
 * Lists the tiles of a compact cache or a tile store in one common form and reads their bytes
 * later, one at a time. CacheTiles and StoreTiles sort what they find into tiles to export and
 * lines saying why something was left out. Each TileRef remembers where its tile lives, and
 * ReadTileRef uses that to fetch it.
 */
#include "mbtiles/tile_sources.h"

#include "cli/store_layout.h"
#include "core/limits.h"
#include "core/store_walk.h"
#include "core/text.h"
#include "core/tile_name.h"
#include "core/tile_store.h"
#include "platform/file.h"

namespace quilt::tool {

std::string TileRef::Label() const {
  return path.empty() ? core::BlockName(column, row, zoom) : path;
}

TileList CacheTiles(const CacheFile& cache) {
  TileList list;
  for (const std::size_t i : VisibleEntries(cache)) {
    const core::CacheEntry& entry = cache.entries[i];
    const std::optional<std::string> name = EntryName(entry);
    // An entry without a name skips the parsing and is left out by the same test as a name that is
    // no tile's.
    const std::optional<core::TileIndex> tile =
        name ? core::TileOfName(*name) : std::optional<core::TileIndex>();
    if (!tile) {
      list.left_out.push_back(EntryLabel(entry) + ": no tile name");
      continue;
    }
    TileRef ref{tile->zoom, tile->column, tile->row, EntryFormat(cache, entry), {}, entry};
    // The bounds come first, so an entry cut off by the end of the file is reported as that and
    // not as an unknown format.
    if (!core::TileInside(entry, cache.file_size)) {
      list.left_out.push_back(*name + ": reaches past the end of the file");
    } else if (ref.format == core::TileFormat::kOther) {
      list.left_out.push_back(*name + ": neither JPEG, PNG nor WebP");
    } else {
      list.tiles.push_back(std::move(ref));
    }
  }
  return list;
}

TileList StoreTiles(const std::string& root, core::StoreLayout layout) {
  TileList list;
  // Listing order varies between file systems; the export doesn't.
  core::WalkStore(layout, root, StoreListing(true), core::kMinZoom, core::kMaxTileZoom,
                  [&](const core::WalkedFile& file) {
                    // Counted before the verdict is looked at, so met covers the files left out as
                    // well.
                    list.met.Add(file);
                    const core::StoreFileVerdict& v = file.verdict;
                    if (v.fate == core::StoreFileFate::kFolder) return true;
                    if (v.fate != core::StoreFileFate::kTile) {
                      list.left_out.push_back(file.path + ": " + core::LeftOutReason(v, file.size));
                      return true;
                    }
                    // The format is the bytes', whatever the extension says.
                    const core::TileFormat format = FormatOfFile(file.path);
                    // Only files whose verdict is a tile get this far, so the others are not
                    // opened to learn their format.
                    if (format == core::TileFormat::kOther) {
                      list.left_out.push_back(file.path + ": neither JPEG, PNG nor WebP");
                      return true;
                    }
                    list.tiles.push_back(
                        TileRef{v.tile.zoom, v.tile.column, v.tile.row, format, file.path, {}});
                    return true;
                  });
  return list;
}

// An empty path marks a cache's tile, which needs a cache: with null the answer is false. A
// store's file is opened anew and may have changed since the listing. After false, the contents of
// bytes mean nothing.
bool ReadTileRef(const TileRef& tile, const CacheFile* cache, std::vector<std::byte>& bytes) {
  if (tile.path.empty()) return cache != nullptr && ReadEntry(*cache, tile.entry, bytes);
  const platform::File file = platform::OpenPlainRead(tile.path);
  const std::optional<std::int64_t> size = file.IsOpen() ? file.Size() : std::nullopt;
  // An unopened file and an unknown size both arrive as an empty optional. The limit is checked
  // before the resize, so an oversized file costs no memory.
  if (!size || *size > core::kMaxTileFileBytes) return false;
  bytes.resize(static_cast<std::size_t>(*size));
  return file.ReadAt(bytes.data(), bytes.size(), 0);
}

}  // namespace quilt::tool
