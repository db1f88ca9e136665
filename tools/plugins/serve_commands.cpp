/*
 * Puts the serve command on `app`, handing AddServe the same `action`.
 */
#include "commands/commands.h"
#include "plugins/plugin.h"

namespace quilt::tool {

void AddServeCommands(CLI::App& app, Action& action) { AddServe(app, action); }

}  // namespace quilt::tool
