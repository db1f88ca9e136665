#include "core/tile_format.h"

#include "core/tile_store.h"

namespace quilt::core {
namespace {

bool IsPng(std::span<const std::byte> bytes) {
  const auto b = [&](std::size_t i) { return std::to_integer<unsigned>(bytes[i]); };
  return bytes.size() >= 4 && b(0) == 0x89 && b(1) == 'P' && b(2) == 'N' && b(3) == 'G';
}

}  // namespace

std::string_view ExtensionOfKind(TileKind kind) {
  return kind == TileKind::kSatellite ? kSatelliteExtension : kMapExtension;
}

TileFormat FormatOfTile(std::span<const std::byte> bytes) {
  const auto b = [&](std::size_t i) { return std::to_integer<unsigned>(bytes[i]); };
  if (bytes.size() >= 3 && b(0) == 0xFF && b(1) == 0xD8 && b(2) == 0xFF) return TileFormat::kJpeg;
  if (IsPng(bytes)) return TileFormat::kPng;
  return TileFormat::kOther;
}

std::string_view ExtensionOfFormat(TileFormat format) {
  switch (format) {
    case TileFormat::kJpeg:
      return kSatelliteExtension;
    case TileFormat::kPng:
      return kMapExtension;
    case TileFormat::kOther:
      break;
  }
  return {};
}

bool IsJfifOrPng(std::span<const std::byte> bytes) {
  const auto b = [&](std::size_t i) { return std::to_integer<unsigned>(bytes[i]); };
  const bool jfif =
      bytes.size() >= 4 && b(0) == 0xFF && b(1) == 0xD8 && b(2) == 0xFF && b(3) == 0xE0;
  return jfif || IsPng(bytes);
}

}  // namespace quilt::core
