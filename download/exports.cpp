// Download exports: the two EX fetches through the host's session variable,
// its release, and the one-shot fetch.
#include "download/fetch.h"
#include "download/httpex.h"
#include "frame/guard.h"
#include "quilt/quilt.h"

using namespace quilt;

namespace {

// The exports' codes: 1 the file was there, 0 it was downloaded, -1 it is missing.
int32_t Code(download::FetchResult result) {
  switch (result) {
    case download::FetchResult::kPresent:
      return 1;
    case download::FetchResult::kDownloaded:
      return 0;
    case download::FetchResult::kMissing:
      break;
  }
  return -1;
}

// An EX fetch on a copy of the host's session variable; a session made by
// the fetch goes back into the variable even when the fetch throws later.
int32_t FetchEX(download::TileKind kind, quilt_session** variable, int32_t column, int32_t row,
                int32_t zoom, const char* root, int32_t version, quilt_flag force,
                quilt_flag download, const char* proxy, int32_t server) {
  // Tested before the copy is set up, because its initialiser already dereferences the variable.
  if (variable == nullptr) return -1;
  // The destructor runs on a normal return and during unwinding alike. If a new session is made
  // and the download then throws, the host gets -1 from the export but still finds the session in
  // its variable, to reuse or to release with _CloseHTTP.
  struct WriteBack {
    quilt_session** variable;
    download::THTTPEX* session;
    ~WriteBack() {
      // The host's variable is written only when the pointer changed, so a call that reuses a
      // session leaves it untouched.
      if (session != frame::FromHandle<download::THTTPEX>(*variable)) {
        *variable = frame::ToHandle<quilt_session>(session);
      }
    }
  } copy{variable, frame::FromHandle<download::THTTPEX>(*variable)};
  return Code(download::GetBlockFromHTTPEX(kind, &copy.session, column, row, zoom, root, version,
                                           frame::Flag(force), frame::Flag(download), proxy,
                                           server));
}

}  // namespace

// The -1 covers a null variable, an unserved zoom level, a failed download and an exception alike;
// the host can't tell them apart.
QUILT_EXPORT int32_t _GetBlockImageFromHTTPEX(quilt_session** session, int32_t column, int32_t row,
                                              int32_t zoom, const char* root, int32_t version,
                                              quilt_flag force, quilt_flag download,
                                              const char* proxy, int32_t server) {
  return frame::Guard(int32_t{-1}, [&] {
    return FetchEX(download::TileKind::kSatellite, session, column, row, zoom, root, version, force,
                   download, proxy, server);
  });
}

// Differs from the satellite export only in the tile kind, which selects the extension and the URL
// form; version is accepted here but doesn't enter a map URL.
QUILT_EXPORT int32_t _GetBlockMapFromHTTPEX(quilt_session** session, int32_t column, int32_t row,
                                            int32_t zoom, const char* root, int32_t version,
                                            quilt_flag force, quilt_flag download,
                                            const char* proxy, int32_t server) {
  return frame::Guard(int32_t{-1}, [&] {
    return FetchEX(download::TileKind::kMap, session, column, row, zoom, root, version, force,
                   download, proxy, server);
  });
}

// Clearing the variable after the delete makes a second close harmless, since deleting null does
// nothing, and lets the next EX fetch make a new session from the proxy it is given.
QUILT_EXPORT void _CloseHTTP(quilt_session** session) {
  frame::Guard([&] {
    if (session == nullptr) return;
    delete frame::FromHandle<download::THTTPEX>(*session);
    *session = nullptr;
  });
}

// Leaves no session behind for the host to close; the proxy text is taken afresh with each call.
QUILT_EXPORT int32_t _GetBlockImageFromHTTP(int32_t column, int32_t row, int32_t zoom,
                                            const char* root, int32_t version, quilt_flag force,
                                            quilt_flag download, const char* proxy,
                                            int32_t server) {
  return frame::Guard(int32_t{-1}, [&] {
    return Code(download::GetBlockImageFromHTTP(column, row, zoom, root, version,
                                                frame::Flag(force), frame::Flag(download), proxy,
                                                server));
  });
}
