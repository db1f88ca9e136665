// Finds and loads the plug-ins a command line needs (Linux).
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <vector>

#include "commands/commands.h"

namespace quilt::tool {

// The plug-ins loaded, kept until it goes; it outlives the App their
// commands were added to.
class Plugins {
 public:
  // Adds to `app` the commands of the plug-ins `argv` needs, decided before
  // parsing from its first word that is no option: none for a command `app`
  // already has (or no command at all), its group's plug-in for a command of
  // a group, and every plug-in for --help with no command or for a command
  // no group names, so that the help and the error list them all. Throws
  // Failure naming the plug-in's file when one is missing, damaged or of
  // another build.
  void AddFor(int argc, char** argv, CLI::App& app, Action& action);

 private:
  struct Closer {
    void operator()(void* handle) const;
  };
  void Add(const char* name, CLI::App& app, Action& action);
  std::vector<std::unique_ptr<void, Closer>> handles_;
};

}  // namespace quilt::tool
