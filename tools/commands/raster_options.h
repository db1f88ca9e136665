// The options that pick and place a raster, shared by `quilt tile` and
// `quilt serve --raster`.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "cli/errors.h"
#include "commands/commands.h"
#include "raster/raster_source.h"

namespace quilt::tool {

struct RasterArgs {
  std::string bounds;
  std::string resampling = "bilinear";
  std::string background;  // empty: none
};

// Adds --bounds, --resampling and --background to a subcommand.
void AddRasterOptions(CLI::App& command, RasterArgs& args);

// The raster options the arguments give; throws UsageError for a bad one.
raster::Options RasterOptions(const RasterArgs& args);

// Opens the raster; throws Failure naming the file when it can't be used.
std::unique_ptr<raster::RasterSource> OpenRaster(const std::string& path,
                                                 const raster::Options& options);

}  // namespace quilt::tool
