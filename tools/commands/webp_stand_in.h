// WebP tiles for `render` and `window`, whose composition is the library's:
// it decodes JPEG, so a compact cache's WebP tiles are drawn through a
// stand-in store of JPEG tiles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/scratch_folder.h"
#include "core/tile_rect.h"

namespace quilt::tool {

// When the cache holds WebP tiles among those a rectangle of tiles of a
// zoom level (1 upward) takes, itself or its coarser ancestors, a scratch
// store of the library's layout beside `output` holds all of those tiles as
// JPEG: JPEG ones as they are, WebP ones decoded and encoded at quality 95
// with full chroma. Nothing otherwise (or without WebP in the build), and
// the cache is drawn as it is. Removed with the object.
class WebpStandIn {
 public:
  WebpStandIn(const std::string& cache, const std::string& output, const core::TileRect& rect,
              int32_t zoom);
  bool Active() const { return folder_.has_value(); }
  const std::string& Store() const { return folder_->Path(); }

 private:
  std::optional<ScratchFolder> folder_;
};

}  // namespace quilt::tool
