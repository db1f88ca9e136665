// The tile store: root/zoom/name.ext, one folder per zoom level, a file per
// tile named by its tile name and a 4-character extension.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quilt::core {

inline constexpr std::string_view kSatelliteExtension = ".jpg";
inline constexpr std::string_view kMapExtension = ".png";

// root/zoom; the root is used exactly as given.
std::string ZoomFolder(std::string_view root, std::int32_t zoom);

// root/zoom/name followed by the extension.
std::string TilePath(std::string_view root, std::int32_t zoom, std::string_view name,
                     std::string_view extension);

// The tile name a file of a zoom folder stands for: its name without the
// extension; empty when the name is no longer than an extension.
std::string_view TileNameOfFile(std::string_view file_name);

}  // namespace quilt::core
