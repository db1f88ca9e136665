// quilt cache info: what a compact cache holds, or why it doesn't open.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "cachefile/cache_file.h"
#include "cli/arguments.h"
#include "cli/errors.h"
#include "cli/json.h"
#include "commands/commands.h"
#include "core/tile_name.h"
#include "quilt/quilt.h"
#if !defined(QUILT_TOOL_WITHOUT_PMTILES)
#include "pmtiles/codec.h"
#endif

namespace quilt::tool {
namespace {

struct ZoomSummary {
  std::int64_t tiles = 0;
  std::int64_t bytes = 0;
  // Starts inside out so that the first tile sets all four edges: for column 5, min(INT32_MAX, 5)
  // and max(-1, 5) both give 5. Summarize makes a ZoomSummary only when it has a tile to count in
  // it, so the printers never meet these starting values.
  TileRect covered{INT32_MAX, INT32_MAX, -1, -1};
};

// The counts overlap. entries is tiles plus shadowed, but past_end is taken over all entries,
// shadowed ones included. The four kinds cover only visible entries inside the file, and the zooms
// only visible entries whose key is a tile name.
struct Summary {
  std::int64_t entries = 0;
  std::int64_t tiles = 0;  // visible entries
  std::int64_t shadowed = 0;
  std::int64_t past_end = 0;
  std::int64_t no_tile_name = 0;
  std::int64_t jpeg = 0, png = 0, webp = 0, other = 0;
  SharedBytes shared;                         // of the tiles inside the file
  std::map<std::int32_t, ZoomSummary> zooms;  // by Quilt's zoom level, the name's length
};

Summary Summarize(const CacheFile& cache) {
  Summary s;
  s.entries = static_cast<std::int64_t>(cache.entries.size());
  for (const core::CacheEntry& entry : cache.entries) {
    if (!core::TileInside(entry, cache.file_size)) ++s.past_end;
  }
  // Not const: the loop below compacts this list in place.
  std::vector<std::size_t> visible = VisibleEntries(cache);
  s.tiles = static_cast<std::int64_t>(visible.size());
  s.shadowed = s.entries - s.tiles;
  std::size_t inside = 0;  // the visible entries inside the file, kept in place at the front
  for (const std::size_t i : visible) {
    const core::CacheEntry& entry = cache.entries[i];
    if (core::TileInside(entry, cache.file_size)) {
      // inside never runs ahead of the entry being read, so no unread index is overwritten, and
      // the vector keeps its size, so the loop stays valid. With visible {4, 7, 9} and 7 past the
      // end, the list becomes {4, 9, 9} with inside at 2, and its first two are 4 and 9.
      visible[inside++] = i;
      switch (EntryFormat(cache, entry)) {
        case core::TileFormat::kJpeg:
          ++s.jpeg;
          break;
        case core::TileFormat::kPng:
          ++s.png;
          break;
        case core::TileFormat::kWebp:  // the tools' (pack takes them from XYZ and TMS stores)
          ++s.webp;
          break;
        case core::TileFormat::kOther:
          ++s.other;
          break;
      }
    }
    // Reached by entries past the end of the file too, so a zoom's tiles and bytes include them,
    // while the kinds and the shared bytes don't.
    const std::optional<std::string> name = EntryName(entry);
    const std::optional<core::TileIndex> tile =
        name ? core::TileOfName(*name) : std::optional<core::TileIndex>();
    if (!tile) {
      ++s.no_tile_name;
      continue;
    }
    // The first tile of a level creates its summary here, so the map holds no empty levels.
    ZoomSummary& z = s.zooms[tile->zoom];
    ++z.tiles;
    // This is the size the entry claims, added in full even when several entries share one copy.
    // The zooms' bytes can therefore add up to more than the stored bytes.
    z.bytes += entry.Size;
    TileRect& r = z.covered;
    r.first_column = std::min(r.first_column, tile->column);
    r.last_column = std::max(r.last_column, tile->column);
    r.first_row = std::min(r.first_row, tile->row);
    r.last_row = std::max(r.last_row, tile->row);
  }
  // Only the compacted front is passed; what follows it is leftover indexes.
  s.shared = SharedBytesOf(cache.entries, std::span(visible).first(inside));
  return s;
}

void PrintText(const CacheFile& cache, const Summary& s) {
  std::printf("%s: %lld bytes, index at offset %lld\n", cache.path.c_str(),
              static_cast<long long>(cache.file_size), static_cast<long long>(cache.index_offset));
  std::printf("entries: %lld (%lld tiles, %lld shadowed by a later entry of the same key)\n",
              static_cast<long long>(s.entries), static_cast<long long>(s.tiles),
              static_cast<long long>(s.shadowed));
  std::printf("kinds: %lld JPEG, %lld PNG, %lld WebP, %lld other\n", static_cast<long long>(s.jpeg),
              static_cast<long long>(s.png), static_cast<long long>(s.webp),
              static_cast<long long>(s.other));
  std::printf("reaching past the end of the file: %lld\n", static_cast<long long>(s.past_end));
  std::printf("keys of no tile name: %lld\n", static_cast<long long>(s.no_tile_name));
  std::printf("tile bytes stored: %lld (%lld bytes saved by entries sharing a copy)\n",
              static_cast<long long>(s.shared.stored), static_cast<long long>(s.shared.saved));
  // Without a single tile name there are no rows, so the table's heading is dropped too.
  if (s.zooms.empty()) return;
  std::printf("%-5s %9s %13s %-23s %-23s %s\n", "z", "tiles", "bytes", "x", "y",
              "bounds (north, west, south, east)");
  for (const auto& [level, z] : s.zooms) {
    // The map's key is the name's length, one more than the web's z: key 1 is printed as z 0. The
    // bounds are those of the rectangle around all the level's tiles, so gaps between them don't
    // show.
    const LngLatBox b = BoundsOf(z.covered, level - 1);
    const TileRect& r = z.covered;
    const std::string columns =
        std::to_string(r.first_column) + "-" + std::to_string(r.last_column);
    const std::string rows = std::to_string(r.first_row) + "-" + std::to_string(r.last_row);
    std::printf("%-5d %9lld %13lld %-23s %-23s %.6f, %.6f, %.6f, %.6f\n", level - 1,
                static_cast<long long>(z.tiles), static_cast<long long>(z.bytes), columns.c_str(),
                rows.c_str(), b.north, b.west, b.south, b.east);
  }
}

// Prints the same figures as PrintText, as a single object on one line. The format has no quotes
// around its string values, so JsonString has to supply them.
void PrintJson(const CacheFile& cache, const Summary& s) {
  std::printf(
      "{\"path\": %s, \"file_size\": %lld, \"index_offset\": %lld, \"entries\": %lld, "
      "\"tiles\": %lld, \"shadowed\": %lld, \"past_end\": %lld, \"no_tile_name\": %lld, "
      "\"kinds\": {\"jpeg\": %lld, \"png\": %lld, \"webp\": %lld, \"other\": %lld}, "
      "\"tile_bytes\": %lld, \"bytes_saved\": %lld, \"zooms\": [",
      JsonString(cache.path).c_str(), static_cast<long long>(cache.file_size),
      static_cast<long long>(cache.index_offset), static_cast<long long>(s.entries),
      static_cast<long long>(s.tiles), static_cast<long long>(s.shadowed),
      static_cast<long long>(s.past_end), static_cast<long long>(s.no_tile_name),
      static_cast<long long>(s.jpeg), static_cast<long long>(s.png), static_cast<long long>(s.webp),
      static_cast<long long>(s.other), static_cast<long long>(s.shared.stored),
      static_cast<long long>(s.shared.saved));
  // Empty before the first zoom and a comma after it, so the array has no trailing comma and a
  // cache without zooms gives [].
  const char* separator = "";
  for (const auto& [level, z] : s.zooms) {
    const LngLatBox b = BoundsOf(z.covered, level - 1);
    std::printf(
        "%s{\"z\": %d, \"tiles\": %lld, \"bytes\": %lld, \"x\": [%d, %d], "
        "\"y\": [%d, %d], \"bounds\": {\"north\": %s, \"west\": %s, \"south\": %s, "
        "\"east\": %s}}",
        separator, level - 1, static_cast<long long>(z.tiles), static_cast<long long>(z.bytes),
        z.covered.first_column, z.covered.last_column, z.covered.first_row, z.covered.last_row,
        JsonNumber(b.north).c_str(), JsonNumber(b.west).c_str(), JsonNumber(b.south).c_str(),
        JsonNumber(b.east).c_str());
    separator = ", ";
  }
  std::printf("]}\n");
}

struct InfoArgs {
  std::string path;
  bool json = false;
};

int RunInfo(const InfoArgs& a) {
#if !defined(QUILT_TOOL_WITHOUT_PMTILES)
  // Decided from the path before the cache reader sees it. In a build without PMTiles support,
  // such a path goes to the cache reader like any other.
  if (NamesPmtiles(a.path)) return PmtilesInfo(a.path, a.json);
#endif
  std::string why;
  const std::optional<CacheFile> cache = ReadCacheFileOrUrl(a.path, why);
  if (!cache) {
    // With --json the failure is an object on stdout and exit code 1 instead of a thrown Failure,
    // so a script can parse the answer either way.
    if (a.json) {
      std::printf("{\"path\": %s, \"error\": %s}\n", JsonString(a.path).c_str(),
                  JsonString(why).c_str());
      return 1;
    }
    throw Failure(a.path + ": " + why);
  }
  const Summary summary = Summarize(*cache);
  if (a.json) {
    PrintJson(*cache, summary);
  } else {
    PrintText(*cache, summary);
  }
  return 0;
}

}  // namespace

void AddCacheInfo(CLI::App& app, Action& action) {
  CLI::App* sub = CacheGroup(app).add_subcommand(
      "info",
      "What a compact cache or a PMTiles archive holds per z (the web's, from 0), or why it "
      "doesn't open");
  // Shared with the callback and the action, since RunInfo reads the parsed values after this
  // function has returned.
  auto args = std::make_shared<InfoArgs>();
  sub->add_option("file", args->path, "Compact cache file, or PMTiles archive (*.pmtiles)")
      ->required();
  sub->add_flag("--json", args->json, "One JSON object on stdout");
  sub->callback([&action, args] { action = [args] { return RunInfo(*args); }; });
}

}  // namespace quilt::tool
