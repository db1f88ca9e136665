// The sources `quilt render` and `quilt window` compose from: a compact
// cache, or a tile store with or without download.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "cli/errors.h"
#include "commands/commands.h"
#include "quilt/host.hpp"
#include "quilt/quilt.h"
#if QUILT_TOOL_COMPOSER
#include <memory>

#include "serve/coverage_alpha.h"
#include "serve/tile_source.h"
#endif

namespace quilt::tool {

// An open compact cache, closed when it goes out of scope; none for an empty path.
class Cache {
 public:
  explicit Cache(const std::string& path);
  ~Cache() { _DisconnectCashe(cache_); }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  quilt_cache* get() const { return cache_; }

 private:
  quilt_cache* cache_ = nullptr;
};

// The DEFLATE level of the pictures: a preview's, nearly as small as the
// default (6) for a fraction of its time.
inline constexpr int32_t kPreviewPngLevel = 1;

struct SourceArgs {
  std::string cache;
  std::string store;
  bool download = false;
  std::string proxy;
  int32_t version = 1;
  std::string output;
  int32_t png_level = kPreviewPngLevel;
  bool transparent = false;  // --transparent: an RGBA PNG, clear where no tile covers
};

// --cache or --store, --download, --proxy, --version, --output, --png-level
// and, where the tools compose, --transparent.
void AddSourceOptions(CLI::App* sub, SourceArgs& s);
// Throws UsageError or Failure for a source that can't be composed from.
void CheckSource(const SourceArgs& s);
// Writes the picture as PNG at DEFLATE level `level` and says so on stdout;
// with `alpha`, as RGBA with the pixels' alpha.
void Save(Bitmap& bitmap, const std::string& path, int32_t level, bool alpha = false);

#if QUILT_TOOL_COMPOSER
// The --cache or --store as the tools' compositor reads it; throws Failure.
std::unique_ptr<serve::TileSource> OpenSource(const SourceArgs& s);
// The alpha of the picture that the library drew of `window` from the
// source (serve/coverage_alpha.h): 0 where neither a tile nor a coarser
// ancestor covers the ground.
void SetCoverage(const SourceArgs& s, const serve::LevelWindow& window, Bitmap& bitmap);
// The same from an open source; `output` names the picture in a failure.
void SetCoverage(const serve::TileSource& source, const std::string& output,
                 const serve::LevelWindow& window, Bitmap& bitmap);
#endif

}  // namespace quilt::tool
