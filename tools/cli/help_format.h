// The help text of the commands: CLI11's, with each option's value shown by
// its own name (W,S,E,N, Z|FIRST-LAST, DIR) and no counts of values
// ("x 4", "(0x)") after it.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace quilt::tool {

class HelpFormat : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* option) const override;
  std::string make_option_usage(const CLI::Option* option) const override;
};

}  // namespace quilt::tool
