// Map pictures in spherical Mercator (EPSG:3857) warped to longitude and
// latitude (EPSG:4326) through GDAL's warper, for the WMS.
#pragma once

#include "platform/jpeg.h"

namespace quilt::serve {

// Degrees of a plate carree picture.
struct Degrees {
  double west = 0, south = 0, east = 0, north = 0;
};

// Warps `mercator`, which spans [mercator_x0, mercator_x1] x [mercator_y1,
// mercator_y0] in EPSG:3857 metres (y0 the north edge), bilinearly onto
// `out` (its width and height given), which spans `degrees`. The pixels
// outside the Mercator picture come out transparent (0). False when GDAL
// fails.
bool WarpToDegrees(const platform::DecodedPicture& mercator, double mercator_x0, double mercator_y0,
                   double mercator_x1, double mercator_y1, const Degrees& degrees,
                   platform::DecodedPicture& out);

}  // namespace quilt::serve
