// The polygons of a vector file, through GDAL's OGR: every layer's, in
// longitude and latitude (WGS 84).
#pragma once

#include <string>

#include "core/region.h"

namespace quilt::tool {

// Throws std::runtime_error naming the file and what is wrong with it.
core::Region ReadOgrRegion(const std::string& path);

}  // namespace quilt::tool
