/*
 * Finds the app's "cache" subcommand or makes it on the first call, so the cache commands can
 * register in any order.
 */
#include "commands/commands.h"

namespace quilt::tool {

CLI::App& CacheGroup(CLI::App& app) {
  const std::vector<CLI::App*> found =
      app.get_subcommands([](CLI::App* sub) { return sub->get_name() == "cache"; });
  if (!found.empty()) return *found.front();
  CLI::App* group = app.add_subcommand(
      "cache", "Look after compact cache files: inspect, verify, extract, merge, prune, recover");
  group->require_subcommand(1);
  return *group;
}

}  // namespace quilt::tool
