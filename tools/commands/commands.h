// The subcommands of `quilt`: each adds itself to the command line and sets
// the action that runs when it is chosen.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

namespace quilt::tool {

// What a subcommand runs once the command line is parsed; returns the exit code.
using Action = std::function<int()>;

void AddInfo(CLI::App& app, Action& action);
void AddGeo(CLI::App& app, Action& action);
void AddFetch(CLI::App& app, Action& action);
void AddPack(CLI::App& app, Action& action);
void AddRender(CLI::App& app, Action& action);
void AddWindow(CLI::App& app, Action& action);
void AddBookmarks(CLI::App& app, Action& action);
void AddServe(CLI::App& app, Action& action);
void AddExport(CLI::App& app, Action& action);
void AddImport(CLI::App& app, Action& action);
void AddTile(CLI::App& app, Action& action);

// `quilt cache`: the group is made by the first of its subcommands to ask.
CLI::App& CacheGroup(CLI::App& app);
void AddCacheInfo(CLI::App& app, Action& action);
void AddCacheVerify(CLI::App& app, Action& action);
void AddCacheExtract(CLI::App& app, Action& action);
void AddCacheMerge(CLI::App& app, Action& action);
void AddCacheRecover(CLI::App& app, Action& action);
void AddCachePrune(CLI::App& app, Action& action);

// `quilt store`: the group is made by the first of its subcommands to ask.
CLI::App& StoreGroup(CLI::App& app);
void AddStoreInfo(CLI::App& app, Action& action);
void AddStorePrune(CLI::App& app, Action& action);

// cache info and cache verify of a PMTiles archive (*.pmtiles, or an
// http:// or https:// URL, read by ranges); the exit code.
bool NamesPmtiles(const std::string& path);
int PmtilesInfo(const std::string& path, bool json);
int PmtilesVerify(const std::string& path);

}  // namespace quilt::tool
