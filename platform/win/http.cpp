// WinINet layer behind platform/http.h: one session is one InternetOpenA
// handle, whose connections WinINet keeps alive across the requests of the
// session. A session from Open speaks plain HTTP only (a redirect to HTTPS
// fails); one from OpenTls speaks https:// too, checked against the system's
// store (a CA file of one's own, or no checks, WinINet can't do for
// InternetOpenUrl). Nothing read from or written to the system's cache, no
// cookies, no authentication dialogs.
#include "platform/http.h"

#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"

namespace quilt::platform::http {
namespace {

constexpr DWORD kDefaultConnectTimeoutMs = 30'000;
constexpr DWORD kDefaultStallTimeoutMs = 30'000;
std::atomic<DWORD> g_connect_timeout_ms{kDefaultConnectTimeoutMs};
std::atomic<DWORD> g_stall_timeout_ms{kDefaultStallTimeoutMs};

// Each read asks for this many bytes; the body is the reads appended.
constexpr DWORD kReadSize = 30720;

constexpr DWORD kRequestFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                                INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI |
                                INTERNET_FLAG_NO_AUTH | INTERNET_FLAG_KEEP_CONNECTION;

struct InternetHandle {
  HINTERNET handle = nullptr;
  explicit InternetHandle(HINTERNET h) : handle(h) {}
  ~InternetHandle() {
    if (handle != nullptr) ::InternetCloseHandle(handle);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
};

bool HasScheme(const std::string& url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
    if (c != scheme[i]) return false;
  }
  return true;
}

// What the response's Content-Length headers announce.
struct Announced {
  std::int64_t length = -1;  // -1: no header
  bool conflicting = false;  // two values differ: the length can't be known
};

// Every Content-Length header of the response, each perhaps a list of
// values: two that differ make the body's length unknowable.
Announced AnnouncedLength(HINTERNET request) {
  Announced announced;
  std::string first;
  for (DWORD index = 0;;) {
    char text[64];
    DWORD size = sizeof text;
    const DWORD asked = index;
    if (!::HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, text, &size, &index)) break;
    std::string_view values(text, size);
    while (true) {
      const auto comma = values.find(',');
      const std::string_view value = core::TrimSpace(values.substr(0, comma));
      if (first.empty()) {
        first = value;
      } else if (value != first) {
        announced.conflicting = true;
      }
      if (comma == std::string_view::npos) break;
      values.remove_prefix(comma + 1);
    }
    if (index == asked) break;  // no further header
  }
  if (first.empty()) return announced;
  const auto [end, error] =
      std::from_chars(first.data(), first.data() + first.size(), announced.length);
  if (error != std::errc() || end != first.data() + first.size()) announced.length = -1;
  return announced;
}

}  // namespace

struct Session::State {
  InternetHandle internet{nullptr};
  std::string proxy;
  std::vector<std::byte> body;
  // What the last Get saw, for Status(), RetryAfter() and LastFailure().
  long status = 0;
  std::string retry_after;
  core::TileValidators validators;
  std::string content_range;
  Failure failure = Failure::kNone;
  std::string failure_reason;
  bool https = false;  // opened by OpenTls
};

namespace {

// The reason of a WinINet error that is a TLS failure; null for any other.
const char* TlsReason(DWORD error) {
  switch (error) {
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
      return "certificate has expired or is not yet valid";
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
      return "host name mismatch";
    case ERROR_INTERNET_INVALID_CA:
      return "unknown issuer";
    case ERROR_INTERNET_SEC_CERT_REVOKED:
      return "certificate revoked";
    case ERROR_INTERNET_SEC_CERT_NO_REV:
    case ERROR_INTERNET_SEC_CERT_REV_FAILED:
      return "revocation could not be checked";
    case ERROR_INTERNET_SEC_INVALID_CERT:
    case ERROR_INTERNET_SEC_CERT_ERRORS:
      return "invalid certificate";
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
      return "TLS handshake failed";
    default:
      return nullptr;
  }
}

// Why the WinINet call that just failed did.
Failure LastWinInetFailure(Session::State& s) {
  const DWORD error = ::GetLastError();
  if (const char* reason = TlsReason(error)) {
    s.failure_reason = reason;
    return Failure::kTls;
  }
  switch (error) {
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
    case ERROR_INTERNET_CANNOT_CONNECT:
      return Failure::kUnreachable;
    case ERROR_INTERNET_TIMEOUT:
      return Failure::kTimeout;
    default:
      return Failure::kBroken;
  }
}

// The final response's status code and Retry-After value.
void ReadStatus(HINTERNET request, Session::State& s) {
  DWORD code = 0;
  DWORD size = sizeof code;
  if (::HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &size,
                       nullptr))
    s.status = static_cast<long>(code);
  const auto header = [&](DWORD query, std::string& into) {
    char value[1024];
    DWORD length = sizeof value;
    if (::HttpQueryInfoA(request, query, value, &length, nullptr))
      into = std::string(core::TrimSpace(std::string_view(value, length)));
  };
  header(HTTP_QUERY_RETRY_AFTER, s.retry_after);
  header(HTTP_QUERY_CONTENT_RANGE, s.content_range);
  header(HTTP_QUERY_ETAG, s.validators.etag);
  header(HTTP_QUERY_LAST_MODIFIED, s.validators.last_modified);
  header(HTTP_QUERY_CACHE_CONTROL, s.validators.cache_control);
  DWORD age = 0;
  size = sizeof age;
  if (::HttpQueryInfoA(request, HTTP_QUERY_AGE | HTTP_QUERY_FLAG_NUMBER, &age, &size, nullptr))
    s.validators.age = static_cast<int64_t>(age);
}

}  // namespace

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Session::~Session() = default;

std::unique_ptr<Session> Session::Open(std::string_view user_agent, std::string_view proxy) {
  auto state = std::make_unique<State>();
  state->proxy = std::string(proxy);
  const std::string agent(user_agent);
  // No bypass list: every request goes through the proxy, loopback included.
  state->internet.handle =
      state->proxy.empty()
          ? ::InternetOpenA(agent.c_str(), INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0)
          : ::InternetOpenA(agent.c_str(), INTERNET_OPEN_TYPE_PROXY, state->proxy.c_str(), "", 0);
  if (state->internet.handle == nullptr) return nullptr;
  DWORD connect = g_connect_timeout_ms.load();
  DWORD stall = g_stall_timeout_ms.load();
  DWORD retries = 1;
  HINTERNET internet = state->internet.handle;
  if (!::InternetSetOptionA(internet, INTERNET_OPTION_CONNECT_TIMEOUT, &connect, sizeof connect) ||
      !::InternetSetOptionA(internet, INTERNET_OPTION_CONNECT_RETRIES, &retries, sizeof retries) ||
      !::InternetSetOptionA(internet, INTERNET_OPTION_RECEIVE_TIMEOUT, &stall, sizeof stall) ||
      !::InternetSetOptionA(internet, INTERNET_OPTION_SEND_TIMEOUT, &stall, sizeof stall)) {
    return nullptr;
  }
  return std::unique_ptr<Session>(new Session(std::move(state)));
}

std::unique_ptr<Session> Session::OpenTls(std::string_view user_agent, std::string_view proxy,
                                          const Tls& tls) {
  if (!tls.ca_file.empty() || !tls.verify) return nullptr;
  std::unique_ptr<Session> session = Open(user_agent, proxy);
  if (session != nullptr) session->state_->https = true;
  return session;
}

GetResult Session::Get(const std::string& url, const std::string& extra_header,
                       std::size_t max_body) {
  State& s = *state_;
  s.body.clear();
  s.status = 0;
  s.retry_after.clear();
  s.validators = {};
  s.content_range.clear();
  s.failure = Failure::kNone;
  s.failure_reason.clear();
  const auto failed = [&](Failure why) {
    s.body.clear();
    s.failure = why;
    return GetResult::kFailed;
  };
  if (!HasScheme(url, "http://") && !(s.https && HasScheme(url, "https://")))
    return failed(Failure::kBroken);
  const DWORD flags =
      s.https ? kRequestFlags | INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS : kRequestFlags;
  InternetHandle request(::InternetOpenUrlA(
      s.internet.handle, url.c_str(), extra_header.empty() ? nullptr : extra_header.c_str(),
      extra_header.empty() ? 0 : static_cast<DWORD>(extra_header.size()), flags, 1));
  if (request.handle == nullptr) return failed(LastWinInetFailure(s));
  ReadStatus(request.handle, s);
  const Announced announced = AnnouncedLength(request.handle);
  if (announced.conflicting) return failed(Failure::kBroken);
  if (announced.length > static_cast<std::int64_t>(max_body)) return GetResult::kTooLarge;
  for (;;) {
    const std::size_t had = s.body.size();
    try {
      s.body.resize(had + kReadSize);
    } catch (...) {
      return failed(Failure::kBroken);
    }
    DWORD got = 0;
    if (!::InternetReadFile(request.handle, s.body.data() + had, kReadSize, &got))
      return failed(LastWinInetFailure(s));
    s.body.resize(had + got);
    if (got == 0) break;
    if (s.body.size() > max_body) {
      s.body.clear();
      return GetResult::kTooLarge;
    }
  }
  // A body cut short by the server ends like a whole one; its announced
  // length tells them apart.
  if (announced.length >= 0 && static_cast<std::int64_t>(s.body.size()) != announced.length)
    return failed(Failure::kBroken);
  return GetResult::kOk;
}

std::span<const std::byte> Session::Body() const { return state_->body; }

const std::string& Session::Proxy() const { return state_->proxy; }

long Session::Status() const { return state_->status; }

const std::string& Session::RetryAfter() const { return state_->retry_after; }

const std::string& Session::ContentRange() const { return state_->content_range; }

const core::TileValidators& Session::Validators() const { return state_->validators; }

Failure Session::LastFailure() const { return state_->failure; }

const std::string& Session::FailureReason() const { return state_->failure_reason; }

namespace testing {
void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds stall) {
  g_connect_timeout_ms = static_cast<DWORD>(connect.count());
  g_stall_timeout_ms = static_cast<DWORD>(stall.count());
}
void ResetTimeouts() {
  g_connect_timeout_ms = kDefaultConnectTimeoutMs;
  g_stall_timeout_ms = kDefaultStallTimeoutMs;
}
}  // namespace testing

}  // namespace quilt::platform::http
