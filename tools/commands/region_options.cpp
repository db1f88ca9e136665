/*
 * Turns --region and --buffer into a cover of tiles. Both stay text in RegionArgs until RegionOf
 * checks them, reads the file as a shape and covers it.
 */
#include "commands/region_options.h"

#include <stdexcept>

#include "cli/arguments.h"
#include "cli/errors.h"
#include "region/region_file.h"

namespace quilt::tool {

void AddRegionOptions(CLI::App& command, RegionArgs& args, const std::string& what) {
  command.add_option("--region", args.file, what)->type_name("FILE");
  command
      .add_option("--buffer", args.buffer,
                  "With --region: also take the tiles within this many pixels of z's 256-pixel "
                  "tiles of it, along x and y (a square grown, not a round one)")
      ->type_name("PIXELS");
}

std::optional<RegionCover> RegionOf(const RegionArgs& args) {
  if (args.file.empty()) {
    if (!args.buffer.empty()) throw UsageError("--buffer goes with --region");
    return std::nullopt;
  }
  RegionCover region;
  // Parsed before the file is read, so a bad --buffer is a usage error even if the file is bad
  // too.
  if (!args.buffer.empty())
    region.buffer = ParseInteger("--buffer", args.buffer, 0, core::kMaxCoverBuffer);
  core::Region shape;
  try {
    shape = ReadRegionFile(args.file);
  } catch (const std::runtime_error& e) {
    throw Failure(std::string("--region: ") + e.what());
  }
  std::string why;
  // No cover means that the shape was refused; the reason then comes back in why.
  std::optional<core::TileCover> cover = core::TileCover::Of(shape, why);
  if (!cover) throw Failure("--region: " + args.file + ": " + why);
  region.cover = std::move(*cover);
  return region;
}

}  // namespace quilt::tool
