/*
 * Turns the path and query of a request into a checked tile. ParseTileRequest strips any
 * authority, has the core library read the form, then finds the tile by name for satellite
 * requests and by column, row and zoom for the rest. It fills in only the kind and the tile; the
 * other fields keep their defaults.
 */
#include "serve/tile_request.h"

#include "core/limits.h"
#include "core/tile_name.h"
#include "core/tile_request.h"

namespace quilt::serve {

std::string_view StripAuthority(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos ||
      target.substr(0, scheme_end).find('/') != std::string_view::npos)
    return target;
  const auto slash = target.find('/', scheme_end + 3);
  return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
}

std::optional<TileId> TileFromName(std::string_view name) {
  const std::optional<core::TileIndex> index = core::TileOfName(name);
  if (!index || index->zoom > core::kMaxTileZoom) return std::nullopt;
  TileId tile;
  tile.zoom = index->zoom;
  tile.column = index->column;
  tile.row = index->row;
  tile.name = std::string(name);
  return tile;
}

std::optional<TileId> TileFromIndex(int64_t column, int64_t row, int zoom) {
  if (zoom < core::kMinZoom || zoom > core::kMaxTileZoom) return std::nullopt;
  const int64_t side = core::TilesPerSide(zoom);
  // Checked on the 64-bit numbers, before BlockName's narrowing: cut to 32 bits first, a column of
  // 4294967296 would become 0 and pass.
  if (column < 0 || row < 0 || column >= side || row >= side) return std::nullopt;
  TileId tile;
  tile.zoom = zoom;
  tile.column = column;
  tile.row = row;
  tile.name = core::BlockName(static_cast<int32_t>(column), static_cast<int32_t>(row), zoom);
  return tile;
}

std::optional<TileRequest> ParseTileRequest(std::string_view path,
                                            const std::multimap<std::string, std::string>& query) {
  const std::optional<core::RequestForm> form = core::ParseRequestForm(StripAuthority(path), query);
  if (!form) return std::nullopt;
  auto tile = form->kind == TileKind::kSatellite
                  ? TileFromName(form->name)
                  : TileFromIndex(form->column, form->row, form->zoom);
  if (!tile) return std::nullopt;
  TileRequest request;
  request.kind = form->kind;
  request.tile = std::move(*tile);
  return request;
}

}  // namespace quilt::serve
