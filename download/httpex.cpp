#include "download/httpex.h"

#include <span>

#include "core/limits.h"
#include "core/tile_format.h"
#include "platform/file.h"

namespace quilt::download {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

THTTPEX::THTTPEX(std::string_view proxy) {
  // Three searches for the next ":"; a field counts only when the ":" after
  // it is there, except the password, which takes all that is left.
  if (const auto host_end = proxy.find(':'); host_end != std::string_view::npos) {
    FProxyHost = proxy.substr(0, host_end);
    std::string_view rest = proxy.substr(host_end + 1);
    if (const auto port_end = rest.find(':'); port_end != std::string_view::npos) {
      FProxyPort = rest.substr(0, port_end);
      rest = rest.substr(port_end + 1);
      if (const auto user_end = rest.find(':'); user_end != std::string_view::npos) {
        FProxyUser = rest.substr(0, user_end);
        FProxyPassword = rest.substr(user_end + 1);
      }
    }
  }
  const std::string proxy_text = FProxyHost.empty() ? std::string() : FProxyHost + ":" + FProxyPort;
  FInternet = platform::http::Session::Open(kUserAgent, proxy_text);
  FProxyAuthorization =
      "Proxy-Authorization: Basic " + EncodeBase64(FProxyUser + ":" + FProxyPassword);
}

std::string THTTPEX::EncodeBase64(std::string_view text) {
  std::string out;
  out.reserve((text.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, text.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      const std::uint32_t byte = k < n ? static_cast<unsigned char>(text[i + k]) : 0u;
      v = (v << 8) | byte;
    }
    for (std::size_t k = 0; k <= n; ++k) out.push_back(kBase64Alphabet[(v >> (18 - 6 * k)) & 0x3F]);
    out.append(3 - n, '=');
  }
  return out;
}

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
