/*
 * Adds the export and import commands to `app`, sharing one `action`.
 */
#include "commands/commands.h"
#include "plugins/plugin.h"

namespace quilt::tool {

void AddMbtilesCommands(CLI::App& app, Action& action) {
  AddExport(app, action);
  AddImport(app, action);
}

}  // namespace quilt::tool
