/*
 * Looks at the first bytes of a file to choose its reader: text that core::SyntaxOfRegion
 * recognises is read whole and parsed here, and anything else goes to OGR where that is built in.
 */
#include "region/region_file.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#if defined(QUILT_REGION_OGR)
#include "region/ogr_region.h"
#endif

namespace quilt::tool {

core::Region ReadRegionFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot read it");
  // The opening tells text from another format.
  char head[64] = {};
  in.read(head, sizeof head);
  const std::string_view opening(head, static_cast<std::size_t>(in.gcount()));
  if (core::SyntaxOfRegion(opening) == core::RegionSyntax::kNone) {
#if defined(QUILT_REGION_OGR)
    return ReadOgrRegion(path);
#else
    // geo, which starts without GDAL, and builds without it.
    throw std::runtime_error(path +
                             ": neither GeoJSON nor WKT, all this command reads (fetch, tile, "
                             "export and cache extract read other vector files where GDAL is)");
#endif
  }
  // A file shorter than 64 bytes leaves eofbit and failbit set after the first read, and with
  // failbit set seekg would fail and the text come out empty.
  in.clear();
  in.seekg(0);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string why;
  std::optional<core::Region> region = core::ParseRegion(text, why);
  if (!region) throw std::runtime_error(path + ": " + why);
  return std::move(*region);
}

}  // namespace quilt::tool
