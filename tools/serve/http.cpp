#include "serve/http.h"

#include <cstring>
#include <ctime>

namespace quilt::serve {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether a comma-separated header value holds the token.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsNoCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal without sign; nothing when empty, not digits, or too large.
std::optional<uint64_t> Decimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

HeadStatus ParseHead(std::string_view buffer, RequestHead& head, size_t& consumed,
                     std::string& reason) {
  head = RequestHead{};
  // Blank lines before a request are allowed (and skipped).
  size_t start = 0;
  while (start + 1 < buffer.size() && buffer[start] == '\r' && buffer[start + 1] == '\n')
    start += 2;
  const size_t end = buffer.find("\r\n\r\n", start);
  if (end == std::string_view::npos) {
    // Too long already, or a request line too long to be a short target.
    const size_t line_end = buffer.find("\r\n", start);
    if (line_end == std::string_view::npos && buffer.size() - start > kMaxTarget + 32)
      return HeadStatus::kTargetLong;
    if (buffer.size() - start > kMaxHead) return HeadStatus::kTooLarge;
    return HeadStatus::kIncomplete;
  }
  if (end + 4 - start > kMaxHead) return HeadStatus::kTooLarge;
  consumed = end + 4;
  std::string_view rest = buffer.substr(start, end + 2 - start);

  // The request line: method SP target SP HTTP/1.x
  const size_t line_end = rest.find("\r\n");
  const std::string_view line = rest.substr(0, line_end);
  rest.remove_prefix(line_end + 2);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0 ||
      sp2 == sp1 + 1) {
    reason = "malformed request line";
    return HeadStatus::kBad;
  }
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  for (char c : head.method)
    if (!IsTokenChar(c)) {
      reason = "malformed method";
      return HeadStatus::kBad;
    }
  if (head.target.size() > kMaxTarget) return HeadStatus::kTargetLong;
  for (char c : head.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
      reason = "malformed target";
      return HeadStatus::kBad;
    }
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1.") {
    if (version.substr(0, 5) == "HTTP/" && version.size() == 8) return HeadStatus::kBadVersion;
    reason = "malformed request line";
    return HeadStatus::kBad;
  }
  if (version[7] == '0') {
    head.minor_version = 0;
  } else if (version[7] == '1') {
    head.minor_version = 1;
  } else {
    return HeadStatus::kBadVersion;
  }
  head.keep_alive = head.minor_version == 1;

  int fields = 0;
  bool has_host = false;
  while (!rest.empty()) {
    const size_t field_end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, field_end);
    rest.remove_prefix(field_end + 2);
    if (++fields > kMaxFields) return HeadStatus::kTooLarge;
    const size_t colon = field.find(':');
    // No space before the colon, no folded lines, a token for a name.
    if (colon == std::string_view::npos || colon == 0) {
      reason = "malformed header field";
      return HeadStatus::kBad;
    }
    const std::string_view name = field.substr(0, colon);
    for (char c : name)
      if (!IsTokenChar(c)) {
        reason = "malformed header field";
        return HeadStatus::kBad;
      }
    const std::string_view value = Trim(field.substr(colon + 1));
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
        reason = "malformed header field";
        return HeadStatus::kBad;
      }
    if (EqualsNoCase(name, "connection")) {
      if (HasToken(value, "close")) head.keep_alive = false;
      if (HasToken(value, "keep-alive")) head.keep_alive = true;
    } else if (EqualsNoCase(name, "content-length")) {
      const auto length = Decimal(value);
      if (!length) {
        reason = "malformed Content-Length";
        return HeadStatus::kBad;
      }
      if (*length > 0) head.has_body = true;
    } else if (EqualsNoCase(name, "transfer-encoding")) {
      head.has_body = true;
    } else if (EqualsNoCase(name, "host")) {
      if (has_host) {
        reason = "more than one Host";
        return HeadStatus::kBad;
      }
      has_host = true;
      head.host = value;
    } else if (EqualsNoCase(name, "if-none-match")) {
      head.if_none_match = value;
    } else if (EqualsNoCase(name, "if-modified-since")) {
      head.if_modified_since = value;
    } else if (EqualsNoCase(name, "range")) {
      head.range = value;
    } else if (EqualsNoCase(name, "if-range")) {
      head.if_range = value;
    } else if (EqualsNoCase(name, "origin")) {
      head.origin = value;
    }
  }
  if (head.minor_version == 1 && !has_host) {
    reason = "no Host";
    return HeadStatus::kBad;
  }
  return HeadStatus::kComplete;
}

RangeStatus ParseRange(std::string_view header, uint64_t size, ByteRange& range) {
  header = Trim(header);
  if (header.substr(0, 6) != "bytes=") return RangeStatus::kIgnore;
  const std::string_view spec = Trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeStatus::kIgnore;
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeStatus::kIgnore;
  const std::string_view first_text = Trim(spec.substr(0, dash));
  const std::string_view last_text = Trim(spec.substr(dash + 1));
  if (first_text.empty()) {
    const auto suffix = Decimal(last_text);
    if (!suffix) return RangeStatus::kIgnore;
    if (*suffix == 0 || size == 0) return RangeStatus::kUnsatisfiable;
    range.first = *suffix >= size ? 0 : size - *suffix;
    range.last = size - 1;
    return RangeStatus::kSatisfiable;
  }
  const auto first = Decimal(first_text);
  if (!first) return RangeStatus::kIgnore;
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto given = Decimal(last_text);
    if (!given || *given < *first) return RangeStatus::kIgnore;
    if (*given < last) last = *given;
  }
  if (*first >= size) return RangeStatus::kUnsatisfiable;
  range.first = *first;
  range.last = last;
  return RangeStatus::kSatisfiable;
}

bool EtagListMatches(std::string_view list, std::string_view etag) {
  if (Trim(list) == "*") return true;
  if (etag.substr(0, 2) == "W/") etag.remove_prefix(2);
  while (!list.empty()) {
    list = Trim(list);
    if (list.substr(0, 2) == "W/") list.remove_prefix(2);
    if (list.empty() || list.front() != '"') return false;
    const size_t close = list.find('"', 1);
    if (close == std::string_view::npos) return false;
    if (list.substr(0, close + 1) == etag) return true;
    list.remove_prefix(close + 1);
    list = Trim(list);
    if (list.empty()) break;
    if (list.front() != ',') return false;
    list.remove_prefix(1);
  }
  return false;
}

std::string HttpDate(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm parts;
  gmtime_r(&t, &parts);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT" ||
      text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':')
    return std::nullopt;
  const auto day = Decimal(text.substr(5, 2)), year = Decimal(text.substr(12, 4));
  const auto hour = Decimal(text.substr(17, 2)), minute = Decimal(text.substr(20, 2));
  const auto second = Decimal(text.substr(23, 2));
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (text.substr(8, 3) == kMonths[i]) month = i;
  if (!day || !year || !hour || !minute || !second || month < 0 || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  tm parts = {};
  parts.tm_year = static_cast<int>(*year) - 1900;
  parts.tm_mon = month;
  parts.tm_mday = static_cast<int>(*day);
  parts.tm_hour = static_cast<int>(*hour);
  parts.tm_min = static_cast<int>(*minute);
  parts.tm_sec = static_cast<int>(*second);
  return static_cast<int64_t>(timegm(&parts));
}

const char* StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int value = 0;
      for (int k = 1; k <= 2; ++k) {
        const char h = text[i + k];
        value *= 16;
        if (h >= '0' && h <= '9') {
          value += h - '0';
        } else if (h >= 'a' && h <= 'f') {
          value += h - 'a' + 10;
        } else if (h >= 'A' && h <= 'F') {
          value += h - 'A' + 10;
        } else {
          return std::nullopt;
        }
      }
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quilt::serve
