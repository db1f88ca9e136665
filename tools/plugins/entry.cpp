// The export of a plug-in; QUILT_TOOL_PLUGIN_ADD names its group's function.
#include <cstring>

#include "plugins/plugin.h"

extern "C" __attribute__((visibility("default"))) const char* quilt_tool_plugin_add(
    const char* build, CLI::App* app, quilt::tool::Action* action) {
  using namespace quilt::tool;
  static_assert(std::is_same_v<decltype(&quilt_tool_plugin_add), PluginAdd>);
  if (build == nullptr || std::strcmp(build, kPluginBuild) != 0) return kPluginBuild;
  QUILT_TOOL_PLUGIN_ADD(*app, *action);
  return nullptr;
}
