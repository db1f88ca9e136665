// How the commands that fetch (`quilt fetch --url`, `quilt serve
// --upstream`) check the certificates of https:// servers.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "platform/http.h"

namespace quilt::tool {

struct TlsArgs {
  std::string ca_file;
  bool insecure = false;
};

// Adds --cacert and --insecure to a subcommand; `of` names what they apply to.
void AddTlsOptions(CLI::App& command, TlsArgs& args, const std::string& of);

// Whether either option was given.
bool AnyTlsOption(const TlsArgs& args);

// The checks the options ask for. Throws UsageError for both at once and
// Failure for a CA file that can't be read; warns on stderr for --insecure.
platform::http::Tls TlsOf(const TlsArgs& args);

}  // namespace quilt::tool
