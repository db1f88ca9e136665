// The HTTP/1.1 pieces of `quilt serve`: the request head, ranges, entity
// tags and dates. Pure functions over bytes, so they are tested alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_date.h"

namespace quilt::serve {

// Limits on a request head; larger heads are refused, never buffered.
inline constexpr size_t kMaxTarget = 2048;
inline constexpr size_t kMaxHead = 8192;
inline constexpr int kMaxFields = 64;

// A parsed request head. The views point into the buffer it was parsed from.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  int minor_version = 1;  // HTTP/1.x
  bool keep_alive = true;
  bool has_body = false;  // a Content-Length above 0 or a Transfer-Encoding
  std::string_view host, if_none_match, if_modified_since, range, if_range, origin, accept;
  std::string_view forwarded_proto, forwarded_host;  // X-Forwarded-Proto and -Host, as sent
  std::string_view referer, user_agent;              // for the access log
};

enum class HeadStatus {
  kIncomplete,  // no blank line yet: read more
  kComplete,    // head parsed; `consumed` bytes of it
  kBad,         // malformed: 400
  kTooLarge,    // head over kMaxHead or kMaxFields: 431
  kTargetLong,  // target over kMaxTarget: 414
  kBadVersion,  // not HTTP/1.0 or HTTP/1.1: 505
};

// Parses the request head at the start of buffer. On kComplete, consumed is
// its length with the blank line; on kBad, reason says what is wrong.
HeadStatus ParseHead(std::string_view buffer, RequestHead& head, size_t& consumed,
                     std::string& reason);

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

enum class RangeStatus {
  kIgnore,         // no range, one we don't serve (several, other units) or malformed: send all
  kSatisfiable,    // 206 with the range
  kUnsatisfiable,  // 416
};

// A Range header ("bytes=first-last", "bytes=first-", "bytes=-suffix") for
// a body of size bytes.
RangeStatus ParseRange(std::string_view header, uint64_t size, ByteRange& range);

// Whether an If-None-Match list ("*" or entity tags, weak or strong) holds
// the tag, by weak comparison.
bool EtagListMatches(std::string_view list, std::string_view etag);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") and back; nothing for
// any other form.
using core::HttpDate;
using core::ParseHttpDate;

// Whether text is "host" or "host:port" as a Host field holds it: a DNS
// name, an IPv4 address or a bracketed IPv6 address, and a port 1..65535.
bool IsHostPort(std::string_view text);

// "http://" or "https://", a host[:port] and, when path is allowed, a path
// of plain URL characters (no query, no fragment, nothing that needs escaping
// in JSON or HTML), with the scheme and host in lower case and no trailing
// slash; nothing for anything else.
std::optional<std::string> ParseBaseUrl(std::string_view text, bool path_allowed);

// The reason phrase of a status code.
const char* StatusText(int status);

// Percent-decodes a query component ('+' is a space); nothing when an
// escape is malformed.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace quilt::serve
