// quilt: the command-line host of the Quilt library.
//
// Exit codes: 0 success, 1 failure, 2 usage error. Errors go to stderr as one
// line naming the file or argument at fault.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "cli/errors.h"
#include "cli/help_format.h"
#include "commands/commands.h"
#include "plugins/plugin.h"
#include "quilt/quilt_config.h"

#if QUILT_TOOL_PLUGINS
#include "plugins/loader.h"
#endif

int main(int argc, char** argv) {
  using namespace quilt::tool;
#if QUILT_TOOL_PLUGINS
  Plugins plugins;  // outlives the commands they add
#endif
  CLI::App app{"quilt: tiled web maps from the command line", "quilt"};
  app.require_subcommand(1);
  app.fallthrough(false);
  // "/path" is a path on every platform, not a Windows-style option.
  app.allow_windows_style_options(false);
  app.set_help_all_flag("--help-all", "Print the help of every subcommand and exit");
  app.set_version_flag("--version", std::string("quilt ") + QUILT_VERSION,
                       "Print the version and exit");
  // Before the subcommands, which take their parent's.
  app.formatter(std::make_shared<HelpFormat>());
  Action action;
  AddInfo(app, action);
  AddGeo(app, action);
#if QUILT_TOOL_PLUGINS
  try {
    plugins.AddFor(argc, argv, app, action);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quilt: %s\n", e.what());
    return 1;
  }
#else
  AddLibraryCommands(app, action);
  AddDrawCommands(app, action);
#endif
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "quilt: %s (see quilt --help)\n", e.what());
    return 2;
  }
  try {
    return action ? action() : 2;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "quilt: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quilt: %s\n", e.what());
    return 1;
  }
}
