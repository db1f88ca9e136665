/*
 * Adds subcommands by loading shared libraries at run time, where possible just the one that holds
 * the command typed. AddFor reads the raw arguments before the app parses them and picks plug-ins
 * from a table; Add finds each file, loads it and calls its entry function, which registers the
 * commands. The Plugins object keeps the handles.
 */
#include "plugins/loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/errors.h"
#include "plugins/plugin.h"

namespace quilt::tool {
namespace {

// Commands are top-level names only: "cache" stands for its whole group of subcommands.
struct Group {
  const char* plugin;  // quilt-PLUGIN.so
  std::vector<std::string_view> commands;
};

// A command missing here still works: an unknown command loads them all.
const std::vector<Group>& Groups() {
  static const std::vector<Group> groups = {
      {"lib", {"fetch", "pack", "cache", "bookmarks", "store"}},
      {"draw", {"render", "window"}},
      {"serve", {"serve"}},
      {"mbtiles", {"export", "import"}},
      {"raster", {"tile"}},
  };
  return groups;
}

bool IsHelp(std::string_view arg) { return arg == "-h" || arg == "--help" || arg == "--help-all"; }

// The plug-in's file: beside the executable in the build tree, else in the
// installed plug-in folder (QUILT_TOOL_PLUGIN_DIR, relative to the
// executable's folder).
std::filesystem::path PluginFile(const char* name) {
  const std::string file = std::string("quilt-") + name + ".so";
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path folder = error ? std::filesystem::path(".") : self.parent_path();
  if (std::filesystem::exists(folder / file, error)) return folder / file;
  // Not checked for existence here: Add does that and names this path in its message.
  return (folder / QUILT_TOOL_PLUGIN_DIR / file).lexically_normal();
}

}  // namespace

void Plugins::Closer::operator()(void* handle) const { dlclose(handle); }

void Plugins::AddFor(int argc, char** argv, CLI::App& app, Action& action) {
  std::string_view command;
  bool help = false;
  // Stops at the first argument without a dash. "quilt render --help" gives the command render
  // with help still false, so only the draw plug-in is loaded.
  for (int i = 1; i < argc && command.empty(); ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("-"))
      help = help || IsHelp(arg);
    else
      command = arg;
  }
  // A bare "quilt" or "quilt --version" needs no plug-in.
  if (command.empty() && !help) return;
  // Commands the app already has, such as those main adds itself, need none either.
  if (!command.empty() &&
      !app.get_subcommands([command](CLI::App* sub) { return sub->get_name() == command; }).empty())
    return;
  for (const Group& group : Groups())
    for (const std::string_view name : group.commands)
      if (name == command) return Add(group.plugin, app, action);
  // Reached for a top-level help option, which has to list every command, and for a command not in
  // the table.
  for (const Group& group : Groups()) Add(group.plugin, app, action);
}

void Plugins::Add(const char* name, CLI::App& app, Action& action) {
  const std::string path = PluginFile(name).string();
  std::error_code error;
  if (!std::filesystem::exists(path, error))
    throw Failure("the plug-in " + path + " is missing (reinstall quilt)");
  // Never unmapped: the commands' code stays in use until the process ends.
  std::unique_ptr<void, Closer> handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (handle == nullptr) throw Failure("cannot load the plug-in " + std::string(dlerror()));
  auto* add = reinterpret_cast<PluginAdd>(dlsym(handle.get(), kPluginEntry));
  if (add == nullptr)
    throw Failure("the plug-in " + path + " is no quilt plug-in (it has no " + kPluginEntry + ")");
  // The plug-in compares the build strings before it touches app, and returns its own when they
  // differ or null once its commands are added. C++ objects cross this call, so both sides must
  // agree on their layout.
  if (const char* other = add(kPluginBuild, &app, &action); other != nullptr)
    throw Failure("the plug-in " + path + " is of another build (" + other + ", not " +
                  kPluginBuild + ")");
  // Kept only after success; on a throw above, the local handle is closed.
  handles_.push_back(std::move(handle));
}

}  // namespace quilt::tool
