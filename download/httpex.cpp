#include "download/httpex.h"

#include <span>

#include "core/limits.h"
#include "core/tile_format.h"
#include "core/tile_request.h"
#include "platform/file.h"

namespace quilt::download {

THTTPEX::THTTPEX(std::string_view proxy) {
  const core::ProxySettings settings = core::ParseProxySettings(proxy);
  FProxyHost = settings.host;
  FProxyPort = settings.port;
  FProxyUser = settings.user;
  FProxyPassword = settings.password;
  FInternet = platform::http::Session::Open(kUserAgent, settings.Address());
  FProxyAuthorization = settings.Authorization();
}

std::string THTTPEX::EncodeBase64(std::string_view text) { return core::EncodeBase64(text); }

bool THTTPEX::DownloadToFile(const std::string& url) {
  FFlag = 0;
  if (FInternet == nullptr) return false;
  static const std::string kNoHeader;
  const std::string& header = FProxyHost.empty() ? kNoHeader : FProxyAuthorization;
  if (FInternet->Get(url, header, core::kMaxDownloadBytes) != platform::http::GetResult::kOk)
    return false;
  const std::span<const std::byte> body = FInternet->Body();
  if (!core::IsJfifOrPng(body)) return false;
  // A tile that another opener holds, or a read-only one, is not replaced.
  // Not flushed to the medium: a tile can be fetched again, and a flush per
  // tile costs more than its download.
  return platform::ReplaceUnlessHeld(FFileName, body, platform::Flush::kUnsynced);
}

}  // namespace quilt::download
