// The commands beyond info and geo, in groups by the libraries they load.
// On Linux each group is a plug-in, quilt-NAME.so, loaded only when the
// command line names one of its commands, so that a command loads only what
// it uses; elsewhere the executable holds the groups it builds.
#pragma once

#include <CLI/CLI.hpp>

#include "commands/commands.h"
#include "quilt/quilt_config.h"

namespace quilt::tool {

// The tool and its plug-ins hand each other CLI11's classes and
// std::function, so only those of one build fit together.
inline constexpr char kPluginBuild[] =
    "quilt " QUILT_VERSION ", CLI11 " CLI11_VERSION ", plug-in interface 1";

// A plug-in's one export, named kPluginEntry: when `build` is its own, it
// adds its commands and returns null; otherwise it adds nothing and returns
// its own build.
extern "C" {
using PluginAdd = const char* (*)(const char* build, CLI::App* app, Action* action);
}
inline constexpr char kPluginEntry[] = "quilt_tool_plugin_add";

// quilt-lib: the commands that call libquilt to fetch and keep tiles (fetch,
// pack, cache, bookmarks); GDAL's OGR reads their --region vector files.
void AddLibraryCommands(CLI::App& app, Action& action);
// quilt-draw: render and window, which draw with libquilt and need no GDAL.
void AddDrawCommands(CLI::App& app, Action& action);
// quilt-serve: serve (Boost, OpenSSL, cairo, GDAL for --raster).
void AddServeCommands(CLI::App& app, Action& action);
// quilt-mbtiles: export and import (SQLite).
void AddMbtilesCommands(CLI::App& app, Action& action);
// quilt-raster: tile (GDAL).
void AddRasterCommands(CLI::App& app, Action& action);

}  // namespace quilt::tool
