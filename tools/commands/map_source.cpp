/*
 * Binds a command line's source options to a SourceArgs, checks them, opens the compact cache or
 * tile store they name, and writes a finished bitmap as PNG. SourceArgs carries the choices
 * between these steps, so CheckSource has to run after parsing and before OpenSource. Problems
 * surface as exceptions: UsageError for a wrong choice of source, Failure with the path in front
 * for the rest.
 */
#include "commands/map_source.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "cli/arguments.h"
#include "cli/errors.h"
#include "cli/files.h"
#include "commands/commands.h"
#include "platform/file.h"
#if QUILT_TOOL_COMPOSER
#include "serve/picture.h"
#endif

namespace quilt::tool {

Cache::Cache(const std::string& path) {
  if (path.empty()) return;
  // Checked before connecting, so that a mistyped path gets its own message rather than the
  // broader one below.
  if (!platform::FileExists(path)) throw Failure(path + ": no such compact cache");
  cache_ = _ConnectToCashe(path.c_str());
  if (cache_ == nullptr)
    throw Failure(path + ": cannot open the compact cache (in use, or not a compact cache)");
}

// The options keep references to the fields of `s`, which must therefore outlive the parse.
void AddSourceOptions(CLI::App* sub, SourceArgs& s) {
  auto* cache =
      sub->add_option("-c,--cache", s.cache, "Compose from this compact cache")->type_name("FILE");
  auto* store =
      sub->add_option("-s,--store", s.store, "Compose from this tile store")->type_name("DIR");
  cache->excludes(store);
  sub->add_flag("-d,--download", s.download,
                "With --store: download missing tiles (satellite server, one-shot sessions)");
  sub->add_option("-p,--proxy", s.proxy, "HTTP proxy host:port[:user:password] for --download");
  sub->add_option("-v,--version", s.version, "Satellite version for --download")
      ->capture_default_str();
  sub->add_option("-o,--output", s.output, "PNG file to write")->required()->type_name("FILE");
  sub->add_option("--png-level", s.png_level,
                  "DEFLATE compression of the PNG: 0 (none, fastest) to 9 (smallest); the "
                  "same pixels at every level")
      ->capture_default_str()
      ->check(IntegerIn(0, 9))
      ->type_name("N");
#if QUILT_TOOL_COMPOSER
  sub->add_flag("--transparent", s.transparent,
                "Write RGBA: alpha 0 where no tile of the source, nor a coarser one, covers the "
                "ground, and off the map; the colours stay the same");
#endif
}

void CheckSource(const SourceArgs& s) {
  // Equal emptiness means both or neither were given: with two empty strings true == true, and it
  // throws.
  if (s.cache.empty() == s.store.empty()) throw UsageError("give one of --cache or --store");
  RefuseFolder(s.output);
  // With --download a store folder may be missing.
  if (!s.store.empty() && !platform::DirectoryExists(s.store) && !s.download)
    throw Failure(s.store + ": no such tile store");
}

#if QUILT_TOOL_COMPOSER
std::unique_ptr<serve::TileSource> OpenSource(const SourceArgs& s) {
  try {
    // An empty cache path selects the store, which holds only once CheckSource has ruled out both
    // being empty.
    return s.cache.empty() ? serve::MakeStoreSource(s.store) : serve::MakeCacheSource(s.cache);
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
}

void SetCoverage(const SourceArgs& s, const serve::LevelWindow& window, Bitmap& bitmap) {
  // The temporary source lives until the end of this statement, so through the whole inner call.
  SetCoverage(*OpenSource(s), s.output, window, bitmap);
}

void SetCoverage(const serve::TileSource& source, const std::string& output,
                 const serve::LevelWindow& window, Bitmap& bitmap) {
  if (!serve::SetCoverageAlpha(source, serve::TileKind::kSatellite, window, bitmap.Width(),
                               bitmap.Height(), [&bitmap](int y) { return bitmap.Row(y); }))
    throw Failure(output + ": cannot compute where the tiles cover the picture");
}
#endif

void Save(Bitmap& bitmap, const std::string& path, int32_t level, bool alpha) {
#if QUILT_TOOL_COMPOSER
  // libdeflate after the Up filter: the host kit's zlib and adaptive filters
  // take several times as long for the same pixels.
  std::string png;
  std::ofstream out;
  if (serve::EncodePng(
          bitmap.Width(), bitmap.Height(), [&bitmap](int y) { return bitmap.Row(y); }, alpha, level,
          png)) {
    // Opened only after encoding succeeded, since trunc would otherwise destroy an existing
    // picture for nothing.
    out.open(path, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    out.close();
  }
  // Tested after close(), which flushes: a write that fails only then, as on a full disk, still
  // sets the stream's fail state.
  if (png.empty() || !out) throw Failure(path + ": cannot write the PNG file");
#else
  (void)alpha;
  if (!bitmap.SavePng(path, level)) throw Failure(path + ": cannot write the PNG file");
#endif
  std::printf("%s: %d x %d pixels\n", path.c_str(), bitmap.Width(), bitmap.Height());
}

}  // namespace quilt::tool
