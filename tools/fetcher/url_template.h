// Tile URL templates: {z} {x} {y} in the web's numbering, {-y} counted from
// the south, {q} the quadkey, {name} the Quilt tile name, {zoom} the Quilt
// zoom level, {s} one of the subdomains, taken in turn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/tile_name.h"

namespace quilt::tool {

class UrlTemplate {
 public:
  // Throws std::invalid_argument naming an unknown or unclosed placeholder,
  // a {s} without subdomains, or a template that is neither http:// nor https://.
  UrlTemplate(const std::string& text, std::vector<std::string> subdomains);

  // The URL of a tile; `turn` picks the subdomain (turn mod their count).
  std::string Expand(const core::TileIndex& tile, std::uint64_t turn) const;

 private:
  enum class Part { kText, kZ, kX, kY, kFlippedY, kQuadkey, kName, kZoom, kSubdomain };
  struct Piece {
    Part part;
    std::string text;
  };
  std::vector<Piece> pieces_;
  std::vector<std::string> subdomains_;
};

}  // namespace quilt::tool
