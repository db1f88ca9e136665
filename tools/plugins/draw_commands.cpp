/*
 * Adds the render command and then the window command.
 */
#include "commands/commands.h"
#include "plugins/plugin.h"

namespace quilt::tool {

void AddDrawCommands(CLI::App& app, Action& action) {
  AddRender(app, action);
  AddWindow(app, action);
}

}  // namespace quilt::tool
