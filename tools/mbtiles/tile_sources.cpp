/*
 * Lists the tiles of a compact cache or of a store's zoom folders as TileRefs, and reads the bytes
 * of one. CacheTiles and StoreTiles sort what they find into tiles and notes on what was left out,
 * with the reason. ReadTileRef then goes to the source a TileRef names: the file when its path is
 * set, otherwise the entry in the cache, which the caller must still hold.
 */
#include "mbtiles/tile_sources.h"

#include <algorithm>
#include <cctype>

#include "core/limits.h"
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
    const std::optional<core::TileIndex> tile =
        name ? core::TileOfName(*name) : std::optional<core::TileIndex>();
    if (!tile) {
      list.left_out.push_back(EntryLabel(entry) + ": no tile name");
      continue;
    }
    TileRef ref{tile->zoom, tile->column, tile->row, EntryFormat(cache, entry), {}, entry};
    // The bounds test comes before the kind, so a tile cut off by the end of the file is reported
    // as that and not as an unknown format.
    if (!core::TileInside(entry, cache.file_size)) {
      list.left_out.push_back(*name + ": reaches past the end of the file");
    } else if (ref.format == core::TileFormat::kOther) {
      list.left_out.push_back(*name + ": neither JPEG nor PNG");
    } else {
      list.tiles.push_back(std::move(ref));
    }
  }
  return list;
}

TileList StoreTiles(const std::string& root) {
  TileList list;
  for (std::int32_t zoom = core::kMinZoom; zoom <= core::kMaxTileZoom; ++zoom) {
    const std::string folder = core::ZoomFolder(root, zoom);
    std::vector<platform::DirectoryEntry> entries = platform::ListDirectory(folder);
    // Listing order varies between file systems; the export doesn't.
    std::sort(entries.begin(), entries.end(),
              [](const auto& x, const auto& y) { return x.name < y.name; });
    for (const platform::DirectoryEntry& item : entries) {
      if (!item.is_regular) continue;
      const std::string_view file_name = item.name;
      // The name must be longer than four characters, so a file called just ".jpg" gets an empty
      // extension and counts as kOther.
      const std::string_view extension =
          file_name.size() > 4 ? file_name.substr(file_name.size() - 4) : std::string_view();
      const core::TileFormat format = extension == core::kSatelliteExtension
                                          ? core::TileFormat::kJpeg
                                      : extension == core::kMapExtension ? core::TileFormat::kPng
                                                                         : core::TileFormat::kOther;
      std::string name(core::TileNameOfFile(file_name));
      // Only the name is lowered; the extension was compared as it stands, so "TQR.jpg" can pass
      // while "tqr.JPG" is left out.
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      const std::optional<core::TileIndex> tile = core::TileOfName(name);
      const std::string path = core::JoinPath(folder, item.name);
      if (format == core::TileFormat::kOther || !tile || tile->zoom != zoom) {
        list.left_out.push_back(path + ": not a tile of zoom level " + std::to_string(zoom));
        continue;
      }
      list.tiles.push_back(TileRef{tile->zoom, tile->column, tile->row, format, path, {}});
    }
  }
  return list;
}

bool ReadTileRef(const TileRef& tile, const CacheFile* cache, std::vector<std::byte>& bytes) {
  if (tile.path.empty()) return cache != nullptr && ReadEntry(*cache, tile.entry, bytes);
  const platform::File file = platform::OpenPlainRead(tile.path);
  const std::optional<std::int64_t> size = file.IsOpen() ? file.Size() : std::nullopt;
  // The size is checked before the resize, so an oversized file costs no memory. A file that
  // didn't open has no size and fails here too.
  if (!size || *size > core::kMaxTileFileBytes) return false;
  bytes.resize(static_cast<std::size_t>(*size));
  return file.ReadAt(bytes.data(), bytes.size(), 0);
}

}  // namespace quilt::tool
