/*
 * Turns a subcommand's raster flags into raster::Options and an open raster. AddRasterOptions
 * binds the flags to a RasterArgs, which must live until the command line is parsed; RasterOptions
 * then checks the texts, and OpenRaster takes the result. A bad argument leaves as a UsageError, a
 * raster that can't be opened as a Failure.
 */
#include "commands/raster_options.h"

#include <stdexcept>

#include "cli/arguments.h"
#include "cli/errors.h"
#include "commands/commands.h"

namespace quilt::tool {
namespace {

// "RRGGBB" in hexadecimal, optionally after a "#".
std::array<uint8_t, 3> ParseColour(std::string text) {
  if (!text.empty() && text[0] == '#') text.erase(0, 1);
  if (text.size() != 6 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    throw UsageError("--background: \"" + text + "\" is no colour (expected RRGGBB)");
  std::array<uint8_t, 3> colour;
  // The check above leaves exactly six hexadecimal digits, so stoi can't throw and each pair fits
  // a byte: "FF8000" gives 255, 128, 0.
  for (int i = 0; i < 3; ++i)
    colour[i] = static_cast<uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  return colour;
}

}  // namespace

void AddRasterOptions(CLI::App& command, RasterArgs& args) {
  command
      .add_option("--bounds", args.bounds,
                  "Place the raster in plate carree between these longitudes and latitudes "
                  "(W,S,E,N), in place of its own georeferencing")
      ->type_name("W,S,E,N");
  command.add_option("--resampling", args.resampling, "nearest, bilinear, cubic or average")
      ->capture_default_str()
      ->type_name("METHOD");
  command
      .add_option("--background", args.background,
                  "Colour (RRGGBB) that fills tile pixels outside the raster and its transparent "
                  "ones (default: transparent in PNG tiles, white in JPEG tiles)")
      ->type_name("RRGGBB");
}

raster::Options RasterOptions(const RasterArgs& args) {
  raster::Options options;
  // Checked even when the flag wasn't given, as RasterArgs starts with a method's name.
  const auto resampling = raster::ParseResampling(args.resampling);
  if (!resampling)
    throw UsageError("--resampling: \"" + args.resampling +
                     "\" is none of nearest, bilinear, cubic, average");
  options.resampling = *resampling;
  // An empty text counts as not given and leaves the default of raster::Options in place; the same
  // goes for the bounds below.
  if (!args.background.empty()) options.background = ParseColour(args.background);
  if (!args.bounds.empty()) {
    options.bounds = raster::ParseBounds(args.bounds);
    if (!options.bounds)
      throw UsageError("--bounds: \"" + args.bounds +
                       "\" is not W,S,E,N in degrees with W < E and S < N");
  }
  return options;
}

std::unique_ptr<raster::RasterSource> OpenRaster(const std::string& path,
                                                 const raster::Options& options) {
  try {
    return raster::RasterSource::Open(path, options);
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
}

}  // namespace quilt::tool
