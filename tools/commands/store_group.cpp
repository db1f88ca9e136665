/*
 * Finds the store command, or makes it on the first call, so that each subcommand can register
 * under the same parent in any order.
 */
#include "commands/commands.h"

namespace quilt::tool {

CLI::App& StoreGroup(CLI::App& app) {
  const std::vector<CLI::App*> found =
      app.get_subcommands([](CLI::App* sub) { return sub->get_name() == "store"; });
  if (!found.empty()) return *found.front();
  CLI::App* group =
      app.add_subcommand("store", "Look after tile stores: their tiles' ages, and pruning");
  group->require_subcommand(1);
  return *group;
}

}  // namespace quilt::tool
