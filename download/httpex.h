// The HTTP session of the tile fetches: one internet session, direct or
// through an HTTP proxy with Basic credentials, downloading one URL at a
// time into the file named beforehand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/tile_request.h"
#include "platform/http.h"

namespace quilt::download {

// Sent with every request.
inline constexpr std::string_view kUserAgent = core::kLibraryUserAgent;

class THTTPEX {
 public:
  // `proxy` is "host:port:user:password" (core::ParseProxySettings). Never
  // fails visibly: a
  // session that could not be opened has a null FInternet.
  explicit THTTPEX(std::string_view proxy);
  THTTPEX(const THTTPEX&) = delete;
  THTTPEX& operator=(const THTTPEX&) = delete;

  void SetFileName(std::string_view path) { FFileName = path; }

  // Downloads `url` into FFileName: true when a body beginning with the JPEG
  // (FF D8 FF E0) or PNG (89 50 4E 47) signature was read whole and written,
  // false on any failure. The file is replaced only by a complete body; on
  // failure an older file stays as it was and no partial file is left.
  bool DownloadToFile(const std::string& url);

  // RFC 4648 Base64, standard alphabet, "=" padding, no line breaks.
  static std::string EncodeBase64(std::string_view text);

  std::string FFileName;
  std::string FProxyHost;        // empty: direct connection
  std::string FProxyPort = "0";  // text, never converted
  std::string FProxyUser;
  std::string FProxyPassword;
  // "Proxy-Authorization: Basic " + Base64(user ":" password), built whether
  // or not a proxy is set, sent only through a proxy. No line terminator.
  std::string FProxyAuthorization;
  std::unique_ptr<platform::http::Session> FInternet;  // null: the session is dead
  std::uint8_t FFlag = 0;                              // cleared by every download
};

}  // namespace quilt::download
