// The `quilt cache` command group: each of its subcommands lives in a file
// of its own and adds itself to the group, which the first one creates.
#pragma once

#include <CLI/CLI.hpp>

#include "support.h"

namespace quilt::tool {

CLI::App& CacheGroup(CLI::App& app);

void AddCacheInfo(CLI::App& app, Action& action);
void AddCacheVerify(CLI::App& app, Action& action);
void AddCacheExtract(CLI::App& app, Action& action);
void AddCacheMerge(CLI::App& app, Action& action);

}  // namespace quilt::tool
