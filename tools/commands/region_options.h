// --region FILE and --buffer PIXELS, shared by the commands that take a
// region by its outline (fetch, tile, export, cache extract, geo tiles).
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "core/tile_cover.h"

namespace quilt::tool {

struct RegionArgs {
  std::string file;
  std::string buffer;
};

// Adds --region and --buffer to a subcommand; `what` says what the region picks.
void AddRegionOptions(CLI::App& command, RegionArgs& args, const std::string& what);

struct RegionCover {
  core::TileCover cover;
  std::int64_t buffer = 0;  // pixels of each z's 256-pixel tiles
};

// The cover --region asks for; nothing without it. Throws UsageError for
// --buffer without --region or out of range, Failure for a file that can't
// be read as a region.
std::optional<RegionCover> RegionOf(const RegionArgs& args);

}  // namespace quilt::tool
