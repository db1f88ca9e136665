// The @2x tiles every source answers: composed by the map windows'
// compositor (serve/compose.h) from the zoom level below.
#include <cmath>

#include "core/limits.h"
#include "serve/compose.h"
#include "serve/picture.h"
#include "serve/tile_source.h"

namespace quilt::serve {

SourceReply TileSource::AnswerDouble(const TileRequest& request) const {
  constexpr int kSide = 2 * core::kTileSizePixels;
  const TileId& tile = request.tile;
  // The tile's square of the map at 512 pixels: the compositor draws it
  // from the level below, whose pixels are exactly as fine.
  const double side = std::ldexp(1.0, 1 - tile.zoom);
  const MapWindow window{static_cast<double>(tile.column) * side,
                         static_cast<double>(tile.row) * side,
                         static_cast<double>(tile.column + 1) * side,
                         static_cast<double>(tile.row + 1) * side,
                         kSide,
                         kSide};
  // Uncovered pixels are transparent white: a JPEG shows them white, as a
  // raster's JPEG tiles show what lies off the raster.
  constexpr std::uint32_t kGround = 0x00FFFFFF;
  platform::DecodedPicture picture;
  picture.width = picture.height = kSide;
  picture.pixels.assign(static_cast<size_t>(kSide) * kSide, kGround);
  SourceReply reply;
  if (!ComposeLayer(*this, request.kind, window, kGround, picture)) return reply;
  const bool satellite = request.kind == TileKind::kSatellite;
  bool transparent = false;
  for (const std::uint32_t pixel : picture.pixels) transparent = transparent || pixel < 0xFF000000u;
  TileBody body;
  if (!EncodePicture(picture, satellite ? MapFormat::kJpeg : MapFormat::kPng,
                     !satellite && transparent, body.bytes)) {
    reply.status = 500;
    reply.reason = "the tile could not be encoded";
    return reply;
  }
  body.content_type = satellite ? "image/jpeg" : "image/png";
  body.etag = ContentEtag('d', body.bytes);
  reply.tile = std::move(body);
  return reply;
}

SourceReply TileSource::Reply(const TileRequest& request) const {
  return request.scale == 2 ? AnswerDouble(request) : Answer(request);
}

std::optional<SourceReply> TileSource::TryReply(const TileRequest& request) const {
  if (request.scale != 2) return TryAnswer(request);
  if (MayBlock()) return std::nullopt;
  return AnswerDouble(request);
}

}  // namespace quilt::serve
