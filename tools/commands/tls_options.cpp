/*
 * Registers the two certificate options on a subcommand and later turns their parsed values into
 * the settings for an HTTP transfer. The parser keeps references to the fields of TlsArgs, so that
 * struct must outlive parsing, and TlsOf gives a meaningful answer only afterwards.
 */
#include "commands/tls_options.h"

#include <cstdio>
#include <fstream>

#include "cli/errors.h"

namespace quilt::tool {

void AddTlsOptions(CLI::App& command, TlsArgs& args, const std::string& of) {
  command.add_option("--cacert", args.ca_file,
                     "Trust the certificate authorities of this PEM bundle, instead of the "
                     "system's, for " +
                         of);
  command.add_flag("--insecure", args.insecure,
                   "Check no certificate of " + of + " (anyone on the way can read and change it)");
}

bool AnyTlsOption(const TlsArgs& args) { return !args.ca_file.empty() || args.insecure; }

platform::http::Tls TlsOf(const TlsArgs& args) {
  // Refused before the bundle is probed, so giving both options is a usage error even when the
  // file can't be read.
  if (!args.ca_file.empty() && args.insecure)
    throw UsageError("--insecure checks no certificate: it takes no --cacert");
  platform::http::Tls tls;
  if (!args.ca_file.empty()) {
    // curl would read it only at the first https:// request, failing every tile.
    if (!std::ifstream(args.ca_file, std::ios::binary).good())
      throw Failure("--cacert: cannot read " + args.ca_file);
    tls.ca_file = args.ca_file;
  }
  if (args.insecure) {
    tls.verify = false;
    std::fprintf(stderr,
                 "quilt: WARNING: --insecure: no server certificate is checked; anyone on the way "
                 "can read and change what is fetched\n");
  }
  return tls;
}

}  // namespace quilt::tool
