// quilt_bulk_fetch_failure: the probe `quilt fetch` runs after a failed
// export, for the Python package's FetchError.
#include <cstring>
#include <string>

#include "core/tile_request.h"
#include "platform/fetch_outcome.h"
#include "quilt_bulk.h"

using namespace quilt;

// Builds the tile's URL from its kind, server and version, asks for it once through the platform's
// probe, and hands the outcome back as a name and a numeric status.
void quilt_bulk_fetch_failure(int32_t map, int32_t column, int32_t row, int32_t zoom,
                              int32_t version, int32_t server, const char* proxy, char* cause,
                              int32_t* status) {
  const core::TileKind kind = map ? core::TileKind::kMap : core::TileKind::kSatellite;
  const std::string url = core::TileRequestUrl(kind, core::BuiltServerAddress(kind, server), column,
                                               row, zoom, version);
  const platform::http::Classified why =
      platform::http::ProbeLibraryFetch(url, proxy != nullptr ? proxy : "");
  const char* name = platform::http::OutcomeName(why.outcome);
  // The + 1 copies the NUL as well; nothing checks the length here, so an outcome name must fit
  // the caller's 32 bytes.
  std::memcpy(cause, name, std::strlen(name) + 1);
  *status = static_cast<int32_t>(why.status);
}
