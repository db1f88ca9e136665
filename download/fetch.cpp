/*
 * Turns a tile's position into a store path and a server URL, and downloads the tile unless its
 * file is already there. Both fetches run in the same order: zoom check, existence test, folder,
 * download flag, transfer. One keeps its session in the caller's variable between calls, the other
 * opens a session per call and drops it on return.
 */
#include "download/fetch.h"

#include <memory>

#include "core/limits.h"
#include "core/text.h"
#include "core/tile_name.h"
#include "core/tile_request.h"
#include "core/tile_store.h"
#include "download/settings.h"
#include "frame/guard.h"
#include "platform/file.h"

namespace quilt::download {
namespace {

// Zoom levels the fetches serve: a tile name of at most 27 letters.
bool ServedZoom(std::int32_t zoom) { return zoom >= core::kMinZoom && zoom <= core::kMaxTileZoom; }

// Creates the zoom folder when it is missing. The outcome is not looked at:
// a folder that could not be made shows up as a failed tile write.
void MakeSureOfFolder(const std::string& folder) {
  if (!platform::DirectoryExists(folder)) platform::CreateDirectory(folder);
}

}  // namespace

std::string TilePath(TileKind kind, std::int32_t column, std::int32_t row, std::int32_t zoom,
                     const std::string& root) {
  return core::TilePath(root, zoom, core::BlockName(column, row, zoom),
                        core::ExtensionOfKind(kind));
}

std::string TileUrl(TileKind kind, std::int32_t column, std::int32_t row, std::int32_t zoom,
                    std::int32_t version, std::int32_t server) {
  // Keeps the low two bits, so a number outside 0..3 still picks a server: 5 gives 1, -1 gives 3.
  const int i = server & 3;
  return core::TileRequestUrl(
      kind, kind == TileKind::kSatellite ? SatelliteServerAddress(i) : MapServerAddress(i), column,
      row, zoom, version);
}

FetchResult GetBlockFromHTTPEX(TileKind kind, THTTPEX** session, std::int32_t column,
                               std::int32_t row, std::int32_t zoom, const char* root,
                               std::int32_t version, bool force, bool download, const char* proxy,
                               std::int32_t server) {
  if (session == nullptr || !ServedZoom(zoom)) return FetchResult::kMissing;
  const std::string root_text = frame::OrEmpty(root);
  const std::string path = TilePath(kind, column, row, zoom, root_text);
  const bool present = platform::FileExists(path);
  if (present && !force) return FetchResult::kPresent;

  // Runs even when download is false, so such a call can already leave a session in the caller's
  // variable. Nothing here deletes that session.
  if (*session == nullptr) {
    *session = new THTTPEX(frame::OrEmpty(proxy));
    MakeSureOfFolder(core::ZoomFolder(root_text, zoom));
  }
  // Past the existence test, present is true only under force, so force without download still
  // reports the existing file.
  if (!download) return present ? FetchResult::kPresent : FetchResult::kMissing;

  THTTPEX& http = **session;
  // The session remembers its target, so the path must be set before each download or the body
  // would land on the previous tile's file.
  http.SetFileName(path);
  return http.DownloadToFile(TileUrl(kind, column, row, zoom, version, server))
             ? FetchResult::kDownloaded
             : FetchResult::kMissing;
}

FetchResult GetBlockImageFromHTTP(std::int32_t column, std::int32_t row, std::int32_t zoom,
                                  const char* root, std::int32_t version, bool force, bool download,
                                  const char* proxy, std::int32_t server) {
  if (!ServedZoom(zoom)) return FetchResult::kMissing;
  const std::string root_text = frame::OrEmpty(root);
  const std::string path = TilePath(TileKind::kSatellite, column, row, zoom, root_text);
  const bool present = platform::FileExists(path);
  if (present && !force) return FetchResult::kPresent;

  // Comes before the download flag is read, so a call that downloads nothing still makes the
  // folder.
  MakeSureOfFolder(core::ZoomFolder(root_text, zoom));
  if (!download) return present ? FetchResult::kPresent : FetchResult::kMissing;

  // Opened only after the early returns, so a tile already in the store costs no session.
  THTTPEX http(frame::OrEmpty(proxy));
  http.SetFileName(path);
  return http.DownloadToFile(TileUrl(TileKind::kSatellite, column, row, zoom, version, server))
             ? FetchResult::kDownloaded
             : FetchResult::kMissing;
}

}  // namespace quilt::download
