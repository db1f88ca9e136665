// quilt cache verify: every entry inside the file, a tile signature at its
// start, and every JPEG decoding.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cachefile/cache_file.h"
#include "cli/errors.h"
#include "commands/commands.h"
#include "platform/jpeg.h"
#if !defined(QUILT_TOOL_WITHOUT_PMTILES)
#include "pmtiles/codec.h"
#endif

namespace quilt::tool {
namespace {

// What is wrong with one entry's tile, or nothing.
const char* Fault(const CacheFile& cache, const core::CacheEntry& entry,
                  std::vector<std::byte>& bytes, platform::DecodedPicture& picture) {
  // This test comes before the read, so an entry running past the end is named as such and not as
  // a read failure.
  if (!core::TileInside(entry, cache.file_size)) return "reaches past the end of the file";
  if (!ReadEntry(cache, entry, bytes)) return "cannot be read";
  switch (core::FormatOfTile(bytes)) {
    case core::TileFormat::kJpeg:
      // Only a JPEG is decoded in full. The picture is scratch space: the verdict is all that is
      // used.
      return platform::DecodeJpeg(bytes, picture) ? nullptr : "a JPEG that does not decode";
    case core::TileFormat::kPng:
    case core::TileFormat::kWebp:  // the tools' (pack takes them from XYZ and TMS stores)
      return nullptr;
    case core::TileFormat::kOther:
      break;
  }
  return "starts with no JPEG, PNG or WebP signature";
}

// Returns 0 or 1 for a cache that could be opened; one that can't be read at all throws Failure
// instead of counting as bad.
int RunVerify(const std::string& path) {
#if !defined(QUILT_TOOL_WITHOUT_PMTILES)
  // Archives have a verifier of their own, and its exit code is passed on unchanged.
  if (NamesPmtiles(path)) return PmtilesVerify(path);
#endif
  std::string why;
  const std::optional<CacheFile> cache = ReadCacheFileOrUrl(path, why);
  if (!cache) throw Failure(path + ": " + why);
  // Both buffers live outside the loop, so each call of Fault reuses them.
  std::vector<std::byte> bytes;
  platform::DecodedPicture picture;
  std::int64_t bad = 0;
  for (std::size_t i = 0; i < cache->entries.size(); ++i) {
    const core::CacheEntry& entry = cache->entries[i];
    if (const char* fault = Fault(*cache, entry, bytes, picture)) {
      ++bad;
      std::printf("bad: entry %zu, %s at offset %lld, %d bytes: %s\n", i, EntryLabel(entry).c_str(),
                  static_cast<long long>(entry.Offset), entry.Size, fault);
    }
  }
  std::printf("%s: %zu entries, %lld bad\n", path.c_str(), cache->entries.size(),
              static_cast<long long>(bad));
  // A cache with no entries has nothing bad in it and gives 0.
  return bad == 0 ? 0 : 1;
}

}  // namespace

void AddCacheVerify(CLI::App& app, Action& action) {
  CLI::App* sub = CacheGroup(app).add_subcommand(
      "verify",
      "Check every tile of a compact cache or a PMTiles archive; exit 1 with the list of bad ones");
  auto path = std::make_shared<std::string>();
  sub->add_option("file", *path, "Compact cache file, or PMTiles archive (*.pmtiles)")->required();
  // Parsing fills *path after this function has returned, so the lambdas share ownership of the
  // string by copying the pointer.
  sub->callback([&action, path] { action = [path] { return RunVerify(*path); }; });
}

}  // namespace quilt::tool
