/*
 * Composes tile paths from root, zoom folder, tile name and extension, and strips the extension
 * again to get the name back from a file name.
 */
#include "core/tile_store.h"

#include "core/text.h"

namespace quilt::core {
namespace {

constexpr std::size_t kExtensionLength = 4;

}  // namespace

std::string ZoomFolder(std::string_view root, std::int32_t zoom) {
  return JoinPath(root, Decimal(zoom));
}

std::string TilePath(std::string_view root, std::int32_t zoom, std::string_view name,
                     std::string_view extension) {
  std::string path = JoinPath(ZoomFolder(root, zoom), name);
  path.append(extension);
  return path;
}

std::string_view TileNameOfFile(std::string_view file_name) {
  // ".jpg" alone would leave no name, hence <= rather than <.
  if (file_name.size() <= kExtensionLength) return {};
  return file_name.substr(0, file_name.size() - kExtensionLength);
}

}  // namespace quilt::core
