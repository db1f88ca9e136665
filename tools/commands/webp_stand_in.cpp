/*
 * Copies the cache tiles that a drawing needs into a scratch store, turning WebP into JPEG on the
 * way. A first pass over the cache's visible entries only selects tiles and notes whether one is
 * WebP; a second pass reads, converts and writes them. The scratch folder is created between the
 * two, so its presence alone tells a caller whether to draw from the store or from the cache.
 */
#include "commands/webp_stand_in.h"

#include <span>
#include <vector>

#include "cachefile/cache_file.h"
#include "cli/errors.h"
#include "cli/files.h"
#include "core/tile_format.h"
#include "core/tile_name.h"
#include "core/tile_store.h"
#include "platform/file.h"
#if !defined(QUILT_TOOL_WITHOUT_WEBP)
#include "platform/jpeg.h"
#include "platform/webp.h"
#endif

namespace quilt::tool {
#if !defined(QUILT_TOOL_WITHOUT_WEBP)
namespace {

// The folder of a path, for a scratch folder on the output's file system.
std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace
#endif

WebpStandIn::WebpStandIn(const std::string& cache_path, const std::string& output,
                         const core::TileRect& rect, int32_t zoom) {
#if defined(QUILT_TOOL_WITHOUT_WEBP)
  (void)cache_path, (void)output, (void)rect, (void)zoom;
#else
  if (cache_path.empty()) return;
  std::string why;
  const std::optional<CacheFile> cache = ReadCacheFile(cache_path, why);
  if (!cache) return;  // the library's open says why
  struct Taken {
    core::TileIndex tile;
    std::string name;
    core::TileFormat format;
    const core::CacheEntry* entry;
  };
  // Each Taken points into cache->entries, so the cache must stay alive and unchanged until the
  // second pass ends.
  std::vector<Taken> taken;
  bool webp = false;
  for (const std::size_t i : VisibleEntries(*cache)) {
    const core::CacheEntry& entry = cache->entries[i];
    const std::optional<std::string> name = EntryName(entry);
    const std::optional<core::TileIndex> tile = name ? core::TileOfName(*name) : std::nullopt;
    if (!tile || tile->zoom > zoom) continue;
    // Coordinates halve with each coarser level: for a rectangle of columns 8 to 13 at zoom 5, a
    // tile at zoom 3 has shift 2 and must lie in columns 2 to 3. The zoom test above keeps the
    // shift from being negative.
    const int shift = zoom - tile->zoom;
    if (tile->column < rect.first_column >> shift || tile->column > rect.last_column >> shift ||
        tile->row < rect.first_row >> shift || tile->row > rect.last_row >> shift)
      continue;
    const core::TileFormat format = EntryFormat(*cache, entry);
    if (format != core::TileFormat::kJpeg && format != core::TileFormat::kWebp) continue;
    webp = webp || format == core::TileFormat::kWebp;
    taken.push_back({*tile, *name, format, &entry});
  }
  if (!webp) return;
  folder_.emplace(FolderOf(output), ".quilt-webp-");
  std::vector<std::byte> bytes;
  platform::DecodedPicture picture;
  std::string jpeg;
  for (const Taken& t : taken) {
    if (!ReadEntry(*cache, *t.entry, bytes)) continue;
    // Views either the entry's own bytes or, after conversion, the jpeg string; both are declared
    // outside the loop and outlive the write.
    std::span<const std::byte> out(bytes);
    if (t.format == core::TileFormat::kWebp) {
      // One that doesn't decode is missing, as it would be to the library.
      if (!platform::DecodeWebp(bytes, picture)) continue;
      if (!platform::EncodeJpeg(platform::RgbOf(picture), picture.width, picture.height, 95,
                                platform::Chroma::kFull, jpeg))
        continue;
      out = std::as_bytes(std::span(jpeg));
    }
    const std::string folder = core::ZoomFolder(folder_->Path(), t.tile.zoom);
    MakeDirectories(folder);
    const std::string path =
        core::TilePath(folder_->Path(), t.tile.zoom, t.name, core::kSatelliteExtension);
    if (!platform::ReplaceFileAtomically(path, out, platform::Flush::kUnsynced))
      throw Failure(path + ": cannot write it");
  }
#endif
}

}  // namespace quilt::tool
