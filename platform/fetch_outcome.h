// How a tile download came out, its failures told apart by class: the one
// classifier of the tool's fetches and of the probe that names why a fetch
// of the library's failed (its exports answer only -1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/tile_format.h"
#include "platform/http.h"

namespace quilt::platform::http {

// The failures in the order a summary lists them.
enum class Outcome {
  kPresent,       // in the store already; nothing was asked
  kDownloaded,    // fetched and stored
  kNotModified,   // asked again with its validators: 304, the stored tile stands
  kNotFound,      // 404 or 410
  kOther4xx,      // another status that is neither 2xx nor 5xx (429 included)
  kServerError,   // 5xx
  kUnreachable,   // refused, or the name did not resolve
  kTimeout,       // connecting took too long, or the transfer stalled
  kBroken,        // reset, cut short, nothing sent back
  kTls,           // the TLS handshake failed or the certificate was refused
  kBadSignature,  // 2xx, but the body is neither JPEG nor PNG (core/tile_format.h)
  kNotWhole,      // 2xx and a picture's signature, but no whole picture (core/tile_body.h)
  kTooLarge,      // the body is longer than a tile may be
  kNotStored,     // the tile could not be written to the store
  kFailed,        // the library's fetch failed and asking again told no reason
  kStopped,       // Ctrl-C came before the tile was had
};
inline constexpr int kOutcomes = static_cast<int>(Outcome::kStopped) + 1;

// "not found", "5xx", ...: the summary's words.
const char* OutcomeName(Outcome outcome);
inline bool IsFailure(Outcome outcome) {
  return outcome != Outcome::kPresent && outcome != Outcome::kDownloaded &&
         outcome != Outcome::kNotModified;
}
// Whether a failure's HTTP status tells more than its class: not for a body
// refused as no tile, which came with a 2xx.
inline bool StatusSaysWhy(Outcome outcome) {
  return outcome != Outcome::kBadSignature && outcome != Outcome::kNotWhole;
}

struct Classified {
  Outcome outcome = Outcome::kFailed;
  long status = 0;     // 0 when no response came
  std::string reason;  // for kTls, the TLS layer's reason
};

// The class of the Get `session` just made, which gave `got`: kDownloaded
// for a whole tile body; kNotModified for a 304 to a `conditional` Get.
Classified Classify(const Session& session, GetResult got, bool conditional = false);

// After the library's fetch of a tile from `url` failed: asks the same URL
// once as the library does (its user agent, through the proxy of its proxy
// setting with its credentials) and tells why. An answer that would have
// been a tile gives kFailed: this time nothing says what went wrong.
Classified ProbeLibraryFetch(const std::string& url, std::string_view proxy_setting);

}  // namespace quilt::platform::http
