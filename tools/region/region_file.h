// A region read from a file: GeoJSON or WKT text, or (in builds with GDAL)
// any vector file OGR reads.
#pragma once

#include <string>

#include "core/region.h"

namespace quilt::tool {

// Throws std::runtime_error naming the file and what is wrong with it.
core::Region ReadRegionFile(const std::string& path);

}  // namespace quilt::tool
