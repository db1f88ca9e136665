// The options that pick and place a raster, shared by `quilt tile` and
// `quilt serve --raster`.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "raster/raster_source.h"

namespace quilt::tool {

struct RasterArgs {
  std::string bounds;
  std::string resampling = "bilinear";
  std::string background = "ffffff";
};

// Adds --bounds, --resampling and --background to a subcommand.
void AddRasterOptions(CLI::App& command, RasterArgs& args);

// Opens the raster with those options, making overviews in overview_folder
// when it has none (raster::Options). Throws UsageError for a bad option and
// Failure naming the file when it can't be used.
std::unique_ptr<raster::RasterSource> OpenRaster(const std::string& path, const RasterArgs& args,
                                                 const std::string& overview_folder = "",
                                                 int overview_threads = 1);

}  // namespace quilt::tool
