// HTTP client layer: one session is one libcurl easy handle, so the
// connection to a server is kept alive across the requests of a session.
// A session from Open speaks plain HTTP only (redirects included), HTTP/1.1;
// one from OpenTls speaks https:// too. No proxy or other setting is taken
// from the environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/tile_freshness.h"

namespace quilt::platform::http {

// Redirects followed per request before it counts as failed.
inline constexpr long kMaxRedirects = 10;

enum class GetResult {
  kOk,        // the whole body arrived (whatever the status code)
  kFailed,    // no connection, refused, reset, cut short, timed out, bad URL,
              // or Content-Length headers that disagree
  kTooLarge,  // the body is longer than the caller's bound
};

// Why a Get gave kFailed, for callers that tell failures apart.
enum class Failure {
  kNone,         // the Get did not fail
  kUnreachable,  // the name did not resolve, or the connection was refused
  kTimeout,      // connecting took too long, or the transfer stalled
  kBroken,       // anything else: reset, cut short, nothing sent back, bad URL
  kTls,          // the TLS handshake failed or the server's certificate was refused
};

// How a session from OpenTls checks a server's certificate.
struct Tls {
  std::string ca_file;  // PEM bundle of the authorities trusted; empty: the system's store
  bool verify = true;   // false: any certificate for any name is taken
};

class Session {
 public:
  // Opens a session that sends `user_agent`. An empty `proxy` connects
  // directly; otherwise every request goes through the HTTP proxy at
  // `proxy` ("host:port", taken as it stands). Null when the session can't
  // be set up.
  static std::unique_ptr<Session> Open(std::string_view user_agent, std::string_view proxy);
  // As Open, but the session also speaks https:// (HTTP/2 where the server
  // offers it), checking certificates as `tls` says. Null also when this
  // platform can't check them that way.
  static std::unique_ptr<Session> OpenTls(std::string_view user_agent, std::string_view proxy,
                                          const Tls& tls);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // GETs `url`, sending `extra_header` ("Name: value" lines joined by
  // "\r\n", no line end after the last) when it is not empty, and keeps the
  // body, up to `max_body` bytes, for Body().
  GetResult Get(const std::string& url, const std::string& extra_header, std::size_t max_body);

  // The body of the last Get; valid until the next Get.
  std::span<const std::byte> Body() const;

  // What the last Get saw: the status code of its final response (0 when
  // none arrived), the value of that response's Retry-After header (empty
  // when absent), and why it failed (kNone when it did not).
  long Status() const;
  const std::string& RetryAfter() const;
  // The final response's Content-Range value as sent (empty when absent).
  const std::string& ContentRange() const;
  Failure LastFailure() const;
  // For a kTls failure, the TLS layer's reason ("certificate has expired");
  // empty otherwise.
  const std::string& FailureReason() const;
  // The ETag, Last-Modified, Cache-Control and Age of the last Get's final
  // response (empty, and age -1, when it sent none).
  const core::TileValidators& Validators() const;

  // The proxy this session goes through ("" for a direct session).
  const std::string& Proxy() const;

  struct State;  // internal to http.cpp

 private:
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

namespace testing {
// Overrides the connect timeout and the stall timeout (fewer than 256 bytes
// sent or received in that long) of sessions opened afterwards. For tests only;
// not exported.
void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds stall);
// Back to the defaults (30 s each).
void ResetTimeouts();
}  // namespace testing

}  // namespace quilt::platform::http
