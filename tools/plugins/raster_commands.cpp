/*
 * Puts the tile command on `app`, handing AddTile the same `action`.
 */
#include "commands/commands.h"
#include "plugins/plugin.h"

namespace quilt::tool {

void AddRasterCommands(CLI::App& app, Action& action) { AddTile(app, action); }

}  // namespace quilt::tool
