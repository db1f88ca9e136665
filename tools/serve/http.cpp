/*
 * Reads the text of HTTP requests into checked values and writes the small texts an answer needs.
 * ParseHead waits until a head is whole, runs HeadParser over it, and turns the errors of Beast
 * and of the parser's own checks into one HeadStatus. The other functions are independent of it
 * and of each other's results: they take plain text and deal with ranges, entity tags, dates, host
 * names, base URLs and query escapes. Malformed text is reported by a status, false or an empty
 * optional. The only state kept between calls is the last date HttpDate wrote, one per thread.
 */
#include "serve/http.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>

// GCC's sanitizer builds see a boost::optional in Beast's parser as maybe
// uninitialized (it is set before it is read).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#pragma GCC diagnostic pop

namespace quilt::serve {
namespace {

// Strips spaces and tabs only, not line ends. The result is a view into the same text, so it lives
// no longer than that text does, and it may be empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal without sign; nothing when empty, not digits, or too large.
std::optional<uint64_t> Decimal(std::string_view text) {
  // Eighteen digits stay below 10^18, so the sum below can't overflow 64 bits. Leading zeros count
  // toward the length.
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Indexed by tm_wday and tm_mon, which both start at 0, so the order of the two tables matters.
// ParseHttpDate looks its month up in the second.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

namespace {

namespace http = boost::beast::http;

// Beast's parser over one whole request head; it keeps views of the fields
// the server uses and enforces what Beast leaves to its user.
class HeadParser final : public http::basic_parser<true> {
 public:
  HeadParser(std::string_view input, RequestHead& head) : input_(input), head_(head) {}
  // Stays empty when Beast itself raised the error, or when the status alone says enough;
  // ParseHead then picks the text from the error code.
  std::string reason;
  HeadStatus status = HeadStatus::kBad;  // set along with an error of ours

 private:
  // Each field value is a view of the input, unless Beast had to join the
  // lines of a folded one in a buffer of its own.
  bool InInput(boost::beast::string_view s) const {
    // Compares addresses, not contents: both ends of s must lie within the bytes given to the
    // constructor.
    return s.data() >= input_.data() && s.data() + s.size() <= input_.data() + input_.size();
  }
  // Setting ec makes Beast stop parsing and hand the error back from put. The code bad_value can
  // come from Beast as well, so status and reason are what tell our own refusals apart.
  void Fail(boost::beast::error_code& ec, HeadStatus s, const char* why = "") {
    status = s;
    reason = why;
    ec = http::error::bad_value;
  }
  void on_request_impl(http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override {
    head_.method = std::string_view(method.data(), method.size());
    head_.target = std::string_view(target.data(), target.size());
    head_.minor_version = version == 10 ? 0 : 1;
    // A target of 2048 bytes passes and one of 2049 gives kTargetLong. This catches a long target
    // in a head that came whole; ParseHead watches for one that is still arriving.
    if (target.size() > kMaxTarget) Fail(ec, HeadStatus::kTargetLong);
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(http::field name, boost::beast::string_view name_text,
                     boost::beast::string_view v, boost::beast::error_code& ec) override {
    // Counted before the name is looked at, so fields the server has no use for count too: the
    // 65th field ends the parse.
    if (++fields_ > kMaxFields) return Fail(ec, HeadStatus::kTooLarge);
    // A view of a joined value would point into a buffer that doesn't outlive the parse, while
    // RequestHead is read after it. So folded values are refused, even in fields the server
    // doesn't use.
    if (!InInput(v)) return Fail(ec, HeadStatus::kBad, "malformed header field");
    const std::string_view value(v.data(), v.size());
    switch (name) {
      case http::field::host:
        // A second Host is refused even when it equals the first, so there is never a choice to
        // make between two.
        if (has_host_) return Fail(ec, HeadStatus::kBad, "more than one Host");
        has_host_ = true;
        head_.host = value;
        break;
      case http::field::if_none_match:
        head_.if_none_match = value;
        break;
      case http::field::if_modified_since:
        head_.if_modified_since = value;
        break;
      case http::field::range:
        head_.range = value;
        break;
      case http::field::if_range:
        head_.if_range = value;
        break;
      case http::field::origin:
        head_.origin = value;
        break;
      case http::field::referer:
        head_.referer = value;
        break;
      case http::field::user_agent:
        head_.user_agent = value;
        break;
      case http::field::unknown:
        // Beast has no names of its own for these.
        if (boost::beast::iequals(name_text, "x-forwarded-proto")) head_.forwarded_proto = value;
        if (boost::beast::iequals(name_text, "x-forwarded-host")) head_.forwarded_host = value;
        break;
      default:
        break;
    }
  }
  void on_header_impl(boost::beast::error_code& ec) override {
    // Can only be checked here, once all fields have been seen. HTTP/1.0 requests may come without
    // a Host, and head.host is then empty.
    if (head_.minor_version == 1 && !has_host_) Fail(ec, HeadStatus::kBad, "no Host");
  }
  // The base class needs the overrides for bodies and chunks, but ParseHead passes bytes that end
  // with the blank line, so there is no body for them to handle.
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  // Must be the same bytes that go to put, or InInput would compare addresses of unrelated
  // buffers.
  std::string_view input_;
  RequestHead& head_;
  int fields_ = 0;
  bool has_host_ = false;
};

// Whether a request line ends in a version of the form HTTP/d.d (one Beast
// refused as not 1.0 or 1.1) rather than in something else.
bool HasVersionForm(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  // Nine bytes are the space and the eight of "HTTP/d.d", and the indexing below needs them all.
  // "GET / HTTP/2.0" has the form, so ParseHead answers kBadVersion for it; "GET /" has not and is
  // plainly malformed.
  if (line.size() < 9) return false;
  const std::string_view v = line.substr(line.size() - 8);
  return line[line.size() - 9] == ' ' && v.substr(0, 5) == "HTTP/" && v[5] >= '0' && v[5] <= '9' &&
         v[6] == '.' && v[7] >= '0' && v[7] <= '9';
}

}  // namespace

// Safe to call again with a longer buffer after kIncomplete, since each call starts over from the
// first byte. On a failure head may be partly filled, and consumed is set on kComplete alone.
HeadStatus ParseHead(std::string_view buffer, RequestHead& head, size_t& consumed,
                     std::string& reason) {
  head = RequestHead{};
  // Blank lines before a request are allowed (and skipped).
  size_t start = 0;
  while (start + 1 < buffer.size() && buffer[start] == '\r' && buffer[start + 1] == '\n')
    start += 2;
  // The head goes to the parser only once it is whole, so that every view
  // it leaves points into this buffer; until then only its size is watched.
  const size_t end = buffer.find("\r\n\r\n", start);
  if (end == std::string_view::npos) {
    const size_t line_end = buffer.find("\r\n", start);
    // No line end yet and already over 2080 bytes: the request line itself is too long, so this is
    // told apart from a head with too many or too large fields, which the next check catches.
    if (line_end == std::string_view::npos && buffer.size() - start > kMaxTarget + 32)
      return HeadStatus::kTargetLong;
    if (buffer.size() - start > kMaxHead) return HeadStatus::kTooLarge;
    return HeadStatus::kIncomplete;
  }
  const std::string_view bytes = buffer.substr(start, end + 4 - start);
  // Beast's header limit lets one byte more through.
  if (bytes.size() > kMaxHead) return HeadStatus::kTooLarge;
  HeadParser parser(bytes, head);
  parser.header_limit(static_cast<std::uint32_t>(kMaxHead));
  // Without eager parsing, put returns as soon as the header is done instead of going on to a
  // body.
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  // Our own statuses come first, as they share bad_value with Beast's errors. Then come the errors
  // that have a status of their own, and what is left is kBad with a reason chosen by the code.
  if (ec || !parser.is_header_done()) {
    if (ec == http::error::bad_value && parser.status != HeadStatus::kBad) return parser.status;
    if (ec == http::error::header_limit) return HeadStatus::kTooLarge;
    if (ec == http::error::bad_version && HasVersionForm(bytes)) return HeadStatus::kBadVersion;
    if (ec == http::error::bad_value && !parser.reason.empty()) {
      reason = parser.reason;
    } else if (ec == http::error::bad_content_length) {
      reason = "malformed Content-Length";
    } else if (ec == http::error::bad_method) {
      reason = "malformed method";
    } else if (ec == http::error::bad_target) {
      reason = "malformed target";
    } else if (ec == http::error::bad_version || ec == http::error::bad_line_ending) {
      reason = "malformed request line";
    } else {
      reason = "malformed header field";
    }
    return HeadStatus::kBad;
  }
  // Counted from the start of the buffer, skipped blank lines included: for a blank line and then
  // "GET / HTTP/1.0", end is 16 and consumed is 20. The next request or the body starts there.
  consumed = end + 4;
  head.keep_alive = parser.keep_alive();
  head.has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
  return HeadStatus::kComplete;
}

// Writes range only for kSatisfiable. Malformed text is kIgnore whatever the size is; only a
// well-formed range that misses the body is kUnsatisfiable.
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
    // The last bytes of the body: "bytes=-500" of 1000 gives 500 to 999. A suffix longer than the
    // body takes all of it, which also keeps the subtraction from wrapping.
    range.first = *suffix >= size ? 0 : size - *suffix;
    range.last = size - 1;
    return RangeStatus::kSatisfiable;
  }
  const auto first = Decimal(first_text);
  if (!first) return RangeStatus::kIgnore;
  // The end of the body, used when no last byte is given and as the upper limit when one is:
  // "bytes=900-5000" of 1000 gives 900 to 999. With size 0 there is no last byte, and size - 1
  // would wrap; the check of first below then refuses.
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
  // Weak comparison: the W/ mark is dropped here and from the list's tags, and what remains is
  // compared with its quotes. For W/"b" against the list "a", W/"b", the second entry matches.
  if (etag.substr(0, 2) == "W/") etag.remove_prefix(2);
  while (!list.empty()) {
    list = Trim(list);
    if (list.substr(0, 2) == "W/") list.remove_prefix(2);
    if (list.empty() || list.front() != '"') return false;
    // The tag ends at its closing quote, not at a comma, so a tag like "a,b" stays in one piece.
    const size_t close = list.find('"', 1);
    if (close == std::string_view::npos) return false;
    if (list.substr(0, close + 1) == etag) return true;
    list.remove_prefix(close + 1);
    list = Trim(list);
    if (list.empty()) break;
    // A list that goes wrong matches nothing from that point on, but a match found before it has
    // already been returned.
    if (list.front() != ',') return false;
    list.remove_prefix(1);
  }
  return false;
}

std::string HttpDate(int64_t seconds) {
  // Answers mostly name the same few seconds: the last one is kept per thread.
  thread_local int64_t last_seconds = -1;
  thread_local std::string last_text;
  // The check for an empty text matters for a thread's first call: with seconds at -1 it would
  // otherwise return the empty start value.
  if (seconds == last_seconds && !last_text.empty()) return last_text;
  const time_t t = static_cast<time_t>(seconds);
  tm parts;
  gmtime_r(&t, &parts);
  char text[40];
  // The names come from the tables above and not from strftime, so the process's locale can't
  // change them. 784111777 gives "Sun, 06 Nov 1994 08:49:37 GMT".
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  last_seconds = seconds;
  last_text = text;
  return last_text;
}

// The length is checked before anything else, because the fixed places read after it exist only in
// a text of 29 characters.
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
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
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
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  return static_cast<int64_t>(timegm(&parts));
}

bool IsHostPort(std::string_view text) {
  std::string_view host = text, port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in host here and come off for inet_pton. The closing one is at index 1 or
    // later, so host has at least two characters and the subtraction can't wrap.
    host = text.substr(0, close + 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      port = text.substr(close + 2);
      if (port.empty()) return false;
    }
    const std::string address(host.substr(1, host.size() - 2));
    in6_addr parsed;
    if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return false;
  } else {
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      // A colon with nothing after it is refused here, since an empty port means below that none
      // was given.
      if (port.empty()) return false;
    }
    // Labels of letters, digits and inner hyphens, as DNS names (and IPv4
    // addresses) have them.
    if (host.empty() || host.size() > 253) return false;
    size_t label = 0;
    // Runs one step past the end with a dot made up there, so the last label is checked like the
    // others. An empty label fails, and so does a trailing dot: "a." ends in a label of length 0.
    // That test comes first, which keeps host[i - 1] from being read at i = 0.
    for (size_t i = 0; i <= host.size(); ++i) {
      const char c = i < host.size() ? host[i] : '.';
      if (c == '.') {
        if (label == 0 || label > 63 || host[i - 1] == '-') return false;
        label = 0;
      } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 (c == '-' && label > 0)) {
        ++label;
      } else {
        return false;
      }
    }
  }
  if (port.empty()) return true;
  const auto number = Decimal(port);
  // The length limit refuses ports padded with zeros beyond five digits, such as "000080".
  return number && port.size() <= 5 && *number >= 1 && *number <= 65535;
}

std::optional<std::string> ParseBaseUrl(std::string_view text, bool path_allowed) {
  std::string scheme;
  for (std::string_view s : {"http://", "https://"})
    if (text.size() > s.size() &&
        boost::beast::iequals(boost::beast::string_view(text.data(), s.size()),
                              boost::beast::string_view(s.data(), s.size())))
      scheme = s;
  if (scheme.empty()) return std::nullopt;
  text.remove_prefix(scheme.size());
  const size_t slash = text.find('/');
  const std::string_view authority = text.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : text.substr(slash);
  if (!IsHostPort(authority)) return std::nullopt;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!path.empty() && !path_allowed) return std::nullopt;
  // strchr also finds the NUL that ends its string, so a NUL in the path has to be ruled out on
  // its own.
  for (char c : path)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          (c != '\0' && std::strchr("-._~%!$&'()*+,;=:@/", c) != nullptr)))
      return std::nullopt;
  std::string url;
  // Only the scheme and the host are lowered; paths are case-sensitive and stay as given.
  for (char c : scheme + std::string(authority))
    url += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return url + std::string(path);
}

const char* StatusText(int status) {
  // Beast's reasons are string literals, so their data ends in a NUL.
  return http::obsolete_reason(static_cast<http::status>(status)).data();
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two characters must follow the percent sign: "%41" has them, "%4" has not.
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
      // One pass only, so decoded bytes aren't looked at again: "%2B" gives a plus and not a
      // space, and "%2541" gives "%41". The result can hold any byte, NUL included.
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quilt::serve
