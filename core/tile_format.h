// The two kinds of tile and what kind of picture a tile's bytes hold, told by
// their first bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace quilt::core {

// Satellite tiles are JPEG pictures, map tiles PNG ones.
enum class TileKind { kSatellite, kMap };

// The tile-store extension of a kind: ".jpg" for satellite, ".png" for map.
std::string_view ExtensionOfKind(TileKind kind);

enum class TileFormat { kJpeg, kPng, kWebp, kOther };

// JPEG starts FF D8 FF, PNG 89 "PNG", WebP "RIFF", a 4-byte size, "WEBP";
// anything else (shorter ones too) is other.
TileFormat FormatOfTile(std::span<const std::byte> bytes);
// How many first bytes FormatOfTile looks at, at most.
inline constexpr std::size_t kFormatSignatureBytes = 12;

// The tile-store extension of a format (".jpg", ".png" or ".webp"); empty for other.
std::string_view ExtensionOfFormat(TileFormat format);

// The kind whose pictures a format holds (JPEG satellite, PNG map); nothing
// for WebP and other. And the format of a kind.
std::optional<TileKind> KindOfFormat(TileFormat format);
TileFormat FormatOfKind(TileKind kind);

// "JPEG", "PNG", "WebP" or "other", for messages.
std::string_view FormatWord(TileFormat format);

// The stricter test of the library's fetch exports: a body is a tile only
// when it starts as a JFIF JPEG (FF D8 FF E0) or a PNG (89 "PNG"), so a JPEG
// with any other first segment is refused there while FormatOfTile takes it.
bool IsJfifOrPng(std::span<const std::byte> bytes);

}  // namespace quilt::core
