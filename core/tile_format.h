// What kind of picture a tile's bytes hold, told by their first bytes.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quilt::core {

enum class TileFormat { kJpeg, kPng, kOther };

// JPEG starts FF D8 FF, PNG 89 "PNG"; anything else (shorter ones too) is other.
TileFormat FormatOfTile(std::span<const std::byte> bytes);

// The tile-store extension of a format (".jpg" or ".png"); empty for other.
std::string_view ExtensionOfFormat(TileFormat format);

}  // namespace quilt::core
