// Tile stores: folder trees of one file per tile, in one of three layouts.
//
//   Quilt  root/ZOOM/NAME.ext   ZOOM Quilt's zoom level (z + 1), NAME the
//                               quadtree tile name of ZOOM lower-case letters
//   XYZ    root/Z/X/Y.ext       the web's z from 0, x from the west, y from
//                               the north, each a decimal without leading zeros
//   TMS    root/Z/X/Y.ext       the same with y from the south
//
// Quilt's layout is the library's and holds .jpg and .png files; XYZ and
// TMS trees hold .webp ones too. Extensions are lower case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/tile_format.h"
#include "core/tile_name.h"

namespace quilt::core {

inline constexpr std::string_view kSatelliteExtension = ".jpg";
inline constexpr std::string_view kMapExtension = ".png";
inline constexpr std::string_view kWebpExtension = ".webp";

// root/zoom; the root is used exactly as given.
std::string ZoomFolder(std::string_view root, std::int32_t zoom);

// root/zoom/name followed by the extension.
std::string TilePath(std::string_view root, std::int32_t zoom, std::string_view name,
                     std::string_view extension);

// The tile name a file of a zoom folder stands for: its name before the last
// ".", empty when it has no "." (only a known extension makes it a tile: see
// core/store_walk.h).
std::string_view TileNameOfFile(std::string_view file_name);

enum class StoreLayout { kQuilt, kXyz, kTms };

// "quilt", "xyz", "tms"; and back (nothing for another word).
std::string_view LayoutName(StoreLayout layout);
std::optional<StoreLayout> LayoutOfName(std::string_view name);

// The format a tile file's extension names (".jpg", ".png", ".webp"; lower
// case only), and whether the layout holds files of it.
TileFormat FormatOfExtension(std::string_view extension);
bool LayoutHolds(StoreLayout layout, TileFormat format);
// The extension a tile of a format takes in a layout; empty when the layout
// holds no such tile.
std::string_view ExtensionInLayout(StoreLayout layout, TileFormat format);

// The folder of Quilt zoom level `zoom` below the root: root/ZOOM, or
// root/Z with Z = zoom - 1.
std::string ZoomFolder(StoreLayout layout, std::string_view root, std::int32_t zoom);
// The folder a tile's file lies in: root/ZOOM, or root/Z/X.
std::string TileFolder(StoreLayout layout, std::string_view root, const TileIndex& tile);
// The tile's file: that folder, then NAME or Y, then the extension.
std::string TilePath(StoreLayout layout, std::string_view root, const TileIndex& tile,
                     std::string_view extension);

// Decimal text with no sign and no leading zero ("0" itself is one), as
// the XYZ and TMS folders and files are named; nothing for any other text.
std::optional<std::int64_t> CanonicalDecimal(std::string_view text);

}  // namespace quilt::core
