/*
 * Sorts the end of a tile request into one Outcome. Classify goes by the Get's own result first,
 * and only then by the transport failure or by the status and body. ProbeLibraryFetch makes one
 * fresh request and passes it through the same Classify, so both name a failure alike.
 */
#include "platform/fetch_outcome.h"

#include "core/limits.h"
#include "core/tile_body.h"
#include "core/tile_request.h"

namespace quilt::platform::http {
namespace {

// A 304 to an unconditional request falls through to kOther4xx, as do the other 3xx, any 1xx and a
// status of 0.
Outcome OutcomeOfStatus(long status, std::span<const std::byte> body, bool conditional) {
  if (status == 304 && conditional) return Outcome::kNotModified;
  if (status >= 200 && status <= 299) {
    // The signature is tested first, so an HTML page sent with a 200 gives kBadSignature, while a
    // picture cut short gives kNotWhole.
    if (core::FormatOfTile(body) == core::TileFormat::kOther) return Outcome::kBadSignature;
    // A prefix cut short by a lying Content-Length, or junk after a
    // signature, must not be stored as a tile.
    return core::IsWholeTile(body) ? Outcome::kDownloaded : Outcome::kNotWhole;
  }
  if (status == 404 || status == 410) return Outcome::kNotFound;
  if (status >= 500 && status <= 599) return Outcome::kServerError;
  return Outcome::kOther4xx;
}

Outcome OutcomeOfFailure(Failure failure) {
  switch (failure) {
    case Failure::kUnreachable:
      return Outcome::kUnreachable;
    case Failure::kTimeout:
      return Outcome::kTimeout;
    case Failure::kTls:
      return Outcome::kTls;
    default:
      return Outcome::kBroken;
  }
}

}  // namespace

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kPresent:
      return "present";
    case Outcome::kDownloaded:
      return "downloaded";
    case Outcome::kNotModified:
      return "not modified";
    case Outcome::kNotFound:
      return "not found";
    case Outcome::kOther4xx:
      return "other 4xx";
    case Outcome::kServerError:
      return "5xx";
    case Outcome::kUnreachable:
      return "refused or unreachable";
    case Outcome::kTimeout:
      return "timeout or stall";
    case Outcome::kBroken:
      return "connection broken";
    case Outcome::kTls:
      return "tls";
    case Outcome::kBadSignature:
      return "bad signature";
    case Outcome::kNotWhole:
      return "not a whole tile";
    case Outcome::kTooLarge:
      return "too large";
    case Outcome::kNotStored:
      return "not stored";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kStopped:
      return "stopped";
  }
  // Reached only by a value that is none of the enumerators.
  return "failed";
}

Classified Classify(const Session& session, GetResult got, bool conditional) {
  Classified c;
  c.status = session.Status();
  // The status decides only when the Get neither failed nor ran over the limit: a 200 whose
  // transfer then failed is classed by that failure, with the session's status still kept in `c`.
  if (got == GetResult::kTooLarge)
    c.outcome = Outcome::kTooLarge;
  else if (got == GetResult::kFailed)
    c.outcome = OutcomeOfFailure(session.LastFailure());
  else
    c.outcome = OutcomeOfStatus(c.status, session.Body(), conditional);
  if (c.outcome == Outcome::kTls) c.reason = session.FailureReason();
  return c;
}

Classified ProbeLibraryFetch(const std::string& url, std::string_view proxy_setting) {
  const core::ProxySettings proxy = core::ParseProxySettings(proxy_setting);
  const auto session = Session::Open(core::kLibraryUserAgent, proxy.Address());
  if (session == nullptr) return Classified{Outcome::kBroken, 0, {}};
  const std::string header = proxy.host.empty() ? std::string() : proxy.Authorization();
  Classified c = Classify(*session, session->Get(url, header, core::kMaxDownloadBytes));
  // IsFailure takes kDownloaded for a success, so it must not leave here; the status stays as it
  // came, for example 200 beside kFailed.
  if (c.outcome == Outcome::kDownloaded) c.outcome = Outcome::kFailed;
  return c;
}

}  // namespace quilt::platform::http
