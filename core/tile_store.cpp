/*
 * Turns tiles into the paths of their files in the three store layouts, and names, extensions and
 * numbers found in a store back into values. A path grows in steps, from ZoomFolder through
 * TileFolder to TilePath, and each step makes its own choice by layout. Tiles come in with Quilt's
 * zoom level and a row counted from the north; the shift to the web's z and the flip for TMS
 * happen only while the text is written.
 */
#include "core/tile_store.h"

#include "core/limits.h"
#include "core/text.h"
#include "core/web_numbering.h"

namespace quilt::core {

std::string ZoomFolder(std::string_view root, std::int32_t zoom) {
  return JoinPath(root, Decimal(zoom));
}

std::string TilePath(std::string_view root, std::int32_t zoom, std::string_view name,
                     std::string_view extension) {
  std::string path = JoinPath(ZoomFolder(root, zoom), name);
  path.append(extension);
  return path;
}

// Cuts at the last ".", so "a.b.jpg" gives "a.b"; ".jpg" gives an empty name just as a file
// without "." does. The result is a view into the argument.
std::string_view TileNameOfFile(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return file_name.substr(0, dot);
}

std::string_view LayoutName(StoreLayout layout) {
  switch (layout) {
    case StoreLayout::kQuilt:
      return "quilt";
    case StoreLayout::kXyz:
      return "xyz";
    case StoreLayout::kTms:
      return "tms";
  }
  return {};
}

// Compares with LayoutName's own words, so the spelling is kept in one place; a new layout must
// also join this list, or its name is not found.
std::optional<StoreLayout> LayoutOfName(std::string_view name) {
  for (const StoreLayout layout : {StoreLayout::kQuilt, StoreLayout::kXyz, StoreLayout::kTms})
    if (name == LayoutName(layout)) return layout;
  return std::nullopt;
}

TileFormat FormatOfExtension(std::string_view extension) {
  if (extension == kSatelliteExtension) return TileFormat::kJpeg;
  if (extension == kMapExtension) return TileFormat::kPng;
  if (extension == kWebpExtension) return TileFormat::kWebp;
  return TileFormat::kOther;
}

bool LayoutHolds(StoreLayout layout, TileFormat format) {
  if (format == TileFormat::kOther) return false;
  return layout != StoreLayout::kQuilt || format != TileFormat::kWebp;
}

// LayoutHolds is asked first, so WebP in Quilt's layout gives an empty extension, which callers
// must not take for a usable one.
std::string_view ExtensionInLayout(StoreLayout layout, TileFormat format) {
  return LayoutHolds(layout, format) ? ExtensionOfFormat(format) : std::string_view();
}

std::string ZoomFolder(StoreLayout layout, std::string_view root, std::int32_t zoom) {
  // Web layouts count from 0: Quilt's zoom 1 lies in folder "1" of its own layout, but in "0" of
  // XYZ and TMS.
  return JoinPath(root, Decimal(layout == StoreLayout::kQuilt ? zoom : zoom - 1));
}

std::string TileFolder(StoreLayout layout, std::string_view root, const TileIndex& tile) {
  const std::string folder = ZoomFolder(layout, root, tile.zoom);
  return layout == StoreLayout::kQuilt ? folder : JoinPath(folder, Decimal(tile.column));
}

std::string TilePath(StoreLayout layout, std::string_view root, const TileIndex& tile,
                     std::string_view extension) {
  // Column 5, row 2 at Quilt zoom 4 is root/3/5/2 in XYZ; TMS counts the 8 rows from the south, so
  // there it is root/3/5/5.
  std::string path =
      JoinPath(TileFolder(layout, root, tile),
               layout == StoreLayout::kQuilt ? BlockName(tile.column, tile.row, tile.zoom)
               : layout == StoreLayout::kXyz ? Decimal(tile.row)
                                             : Decimal(FlipRow(tile)));
  path.append(extension);
  return path;
}

// Refusing signs and leading zeros leaves each number one spelling, so "7" and "07" can't both
// stand for the same tile.
std::optional<std::int64_t> CanonicalDecimal(std::string_view text) {
  // 18 digits can't overflow; no tile number comes near that.
  if (text.empty() || text.size() > 18 || (text[0] == '0' && text.size() > 1)) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace quilt::core
