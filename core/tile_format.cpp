/*
 * Tells a tile's picture format from its first bytes and maps between formats, kinds, store
 * extensions and words for messages. FormatOfTile does the sniffing and the look-ups take its
 * result; no picture is decoded, so damage after the signature goes unnoticed. FormatOfTile and
 * the stricter IsJfifOrPng share IsPng and so agree on what a PNG is.
 */
#include "core/tile_format.h"

#include "core/tile_store.h"

namespace quilt::core {
namespace {

// The size test must come first: indexing a span is unchecked, and && stops before b(0) when fewer
// than four bytes are there.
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
  // Bytes 4 to 7 are the RIFF size, which differs from file to file, so the test steps from b(3)
  // to b(8).
  if (bytes.size() >= kFormatSignatureBytes && b(0) == 'R' && b(1) == 'I' && b(2) == 'F' &&
      b(3) == 'F' && b(8) == 'W' && b(9) == 'E' && b(10) == 'B' && b(11) == 'P')
    return TileFormat::kWebp;
  return TileFormat::kOther;
}

std::string_view ExtensionOfFormat(TileFormat format) {
  switch (format) {
    case TileFormat::kJpeg:
      return kSatelliteExtension;
    case TileFormat::kPng:
      return kMapExtension;
    case TileFormat::kWebp:
      return kWebpExtension;
    case TileFormat::kOther:
      break;
  }
  return {};
}

std::optional<TileKind> KindOfFormat(TileFormat format) {
  if (format == TileFormat::kJpeg) return TileKind::kSatellite;
  if (format == TileFormat::kPng) return TileKind::kMap;
  return std::nullopt;
}

// KindOfFormat undoes this: kMap gives kPng, which gives kMap again.
TileFormat FormatOfKind(TileKind kind) {
  return kind == TileKind::kSatellite ? TileFormat::kJpeg : TileFormat::kPng;
}

std::string_view FormatWord(TileFormat format) {
  switch (format) {
    case TileFormat::kJpeg:
      return "JPEG";
    case TileFormat::kPng:
      return "PNG";
    case TileFormat::kWebp:
      return "WebP";
    case TileFormat::kOther:
      break;
  }
  return "other";
}

bool IsJfifOrPng(std::span<const std::byte> bytes) {
  const auto b = [&](std::size_t i) { return std::to_integer<unsigned>(bytes[i]); };
  const bool jfif =
      bytes.size() >= 4 && b(0) == 0xFF && b(1) == 0xD8 && b(2) == 0xFF && b(3) == 0xE0;
  return jfif || IsPng(bytes);
}

}  // namespace quilt::core
