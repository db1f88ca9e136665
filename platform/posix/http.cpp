#include "platform/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <type_traits>
#include <vector>

#include "core/text.h"

namespace quilt::platform::http {
namespace {

// libcurl's calls, looked up when the first session opens: a host that never
// downloads (most of the tool's commands) doesn't make the dynamic loader
// map and relocate libcurl and the thirty-odd libraries it brings. Nothing
// TLS is asked for at its global set-up: the TLS library sets itself up on
// the first https:// request of a session from OpenTls, and plain sessions
// never make one.
struct CurlCalls {
  bool ok = false;
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;

  CurlCalls() {
    // Kept to the process's end, as a linked library is: sessions may close
    // from other libraries' exit handlers, and libcurl needs no global
    // clean-up to exit.
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    const auto find = [library](auto& call, const char* name) {
      call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(dlsym(library, name));
      return call != nullptr;
    };
    ok = find(global_init, "curl_global_init") && find(easy_init, "curl_easy_init") &&
         find(easy_setopt, "curl_easy_setopt") && find(easy_perform, "curl_easy_perform") &&
         find(easy_getinfo, "curl_easy_getinfo") && find(easy_cleanup, "curl_easy_cleanup") &&
         find(easy_strerror, "curl_easy_strerror") && find(slist_append, "curl_slist_append") &&
         find(slist_free_all, "curl_slist_free_all") &&
         global_init(CURL_GLOBAL_NOTHING) == CURLE_OK;
  }
};

// Loaded once, by whichever thread opens the first session.
const CurlCalls& Curl() {
  static const CurlCalls calls;
  return calls;
}

constexpr long kDefaultConnectTimeoutMs = 30'000;
constexpr long kDefaultStallTimeoutMs = 30'000;
// Bytes a stall period must carry: a few bytes a second at the default.
constexpr curl_off_t kMinBytesPerStallPeriod = 256;
std::atomic<long> g_connect_timeout_ms{kDefaultConnectTimeoutMs};
std::atomic<long> g_stall_timeout_ms{kDefaultStallTimeoutMs};

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* easy) const { Curl().easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { Curl().slist_free_all(list); }
};

}  // namespace

struct Session::State {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::string proxy;
  std::string header;  // the extra header that `headers` holds
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::vector<std::byte> body;
  std::size_t max_body = 0;
  bool too_large = false;
  // The Content-Length of the response being read ("" when none came yet),
  // and whether two of its values differ.
  std::string content_length;
  bool conflicting_length = false;
  // What the last Get saw, for Status(), RetryAfter() and LastFailure().
  long status = 0;
  std::string retry_after;
  core::TileValidators validators;
  std::string content_range;
  Failure failure = Failure::kNone;
  std::string failure_reason;
  char error[CURL_ERROR_SIZE] = {};  // curl's words for the last failure (OpenTls sessions)
  // Stall watch: when the current period began, and the bytes moved by then.
  std::chrono::milliseconds stall_timeout{0};
  Clock::time_point period_start;
  curl_off_t period_bytes = 0;
};

namespace {

// Called from libcurl's C code, so nothing may propagate out of it.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* state = static_cast<Session::State*>(user);
  const std::size_t n = size * count;
  if (n > state->max_body - state->body.size()) {
    state->too_large = true;
    return 0;  // aborts the transfer
  }
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  try {
    state->body.insert(state->body.end(), bytes, bytes + n);
  } catch (...) {
    return 0;  // no memory for the body: the transfer fails
  }
  return n;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c =
        text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// Keeps a header that validates the response or says how long to cache
// it; false when there is no memory for it.
bool WatchValidator(std::string_view line, core::TileValidators& validators) noexcept {
  const auto value = [&](std::string_view name) {
    return core::TrimSpace(line.substr(name.size()));
  };
  try {
    if (StartsWithNoCase(line, "etag:")) {
      validators.etag = std::string(value("etag:"));
    } else if (StartsWithNoCase(line, "last-modified:")) {
      validators.last_modified = std::string(value("last-modified:"));
    } else if (StartsWithNoCase(line, "cache-control:")) {
      validators.cache_control = std::string(value("cache-control:"));
    } else if (StartsWithNoCase(line, "age:")) {
      const std::string_view age = value("age:");
      int64_t seconds = 0;
      const auto [end, error] = std::from_chars(age.data(), age.data() + age.size(), seconds);
      validators.age = error == std::errc() && end == age.data() + age.size() ? seconds : -1;
    }
  } catch (...) {
    return false;
  }
  return true;
}

// Watches the Content-Length headers of each response (a redirect's, then
// the final one's). Two that differ, or a list of differing values, make
// the length unknowable: the transfer is aborted, so a body cut at either
// length is never taken for the whole tile.
std::size_t WatchHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* state = static_cast<Session::State*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (StartsWithNoCase(line, "http/")) {  // the status line of a new response
    state->content_length.clear();
    state->retry_after.clear();
    state->validators = {};
    state->content_range.clear();
    return n;
  }
  if (!WatchValidator(line, state->validators)) return 0;
  const std::pair<std::string_view, std::string*> kept[] = {
      {"retry-after:", &state->retry_after}, {"content-range:", &state->content_range}};
  for (const auto& [name, value] : kept) {
    if (!StartsWithNoCase(line, name)) continue;
    try {
      *value = std::string(core::TrimSpace(line.substr(name.size())));
    } catch (...) {
      return 0;
    }
    return n;
  }
  constexpr std::string_view kName = "content-length:";
  if (!StartsWithNoCase(line, kName)) return n;
  std::string_view values = line.substr(kName.size());
  while (true) {
    const auto comma = values.find(',');
    const std::string_view value = core::TrimSpace(values.substr(0, comma));
    if (state->content_length.empty()) {
      try {
        state->content_length = std::string(value);
      } catch (...) {
        return 0;
      }
    } else if (value != state->content_length) {
      state->conflicting_length = true;
      return 0;  // aborts the transfer
    }
    if (comma == std::string_view::npos) break;
    values.remove_prefix(comma + 1);
  }
  return n;
}

Failure FailureOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Failure::kUnreachable;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:  // the stall watch
      return Failure::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Failure::kTls;
    default:
      return Failure::kBroken;
  }
}

// Aborts a transfer that moved fewer than kMinBytesPerStallPeriod bytes
// either way within the stall time (name resolution and connecting
// included): a silent server and one that trickles a byte now and then both
// count as stalled. curl calls this at least about once a second while a
// transfer waits.
int WatchStall(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* state = static_cast<Session::State*>(user);
  const Clock::time_point now = Clock::now();
  const curl_off_t moved = down + up;
  if (moved - state->period_bytes >= kMinBytesPerStallPeriod) {
    state->period_bytes = moved;
    state->period_start = now;
    return 0;
  }
  return now - state->period_start > state->stall_timeout ? 1 : 0;
}

// The schemes a session's requests and their redirects may use: `names`
// ("http,https") for libcurl 7.85 on, `mask` before it.
bool AllowSchemes(CURL* easy, [[maybe_unused]] const char* names, [[maybe_unused]] long mask) {
#if LIBCURL_VERSION_NUM >= 0x075500
  return Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, names) == CURLE_OK &&
         Curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, names) == CURLE_OK;
#else
  return Curl().easy_setopt(easy, CURLOPT_PROTOCOLS, mask) == CURLE_OK &&
         Curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, mask) == CURLE_OK;
#endif
}

bool SetUp(CURL* easy, Session::State* state, std::string_view user_agent) {
  const std::string agent(user_agent);
  bool ok = AllowSchemes(easy, "http", CURLPROTO_HTTP);
  auto set = [&](CURLoption option, auto value) {
    ok = ok && Curl().easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_USERAGENT, agent.c_str());  // curl copies option strings
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_NOSIGNAL, 1L);  // no SIGALRM games: hosts may fetch from several threads
  set(CURLOPT_CONNECTTIMEOUT_MS, g_connect_timeout_ms.load());
  state->stall_timeout = std::chrono::milliseconds(g_stall_timeout_ms.load());
  set(CURLOPT_XFERINFOFUNCTION, &WatchStall);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(state));
  set(CURLOPT_NOPROGRESS, 0L);
  if (state->proxy.empty()) {
    // An empty proxy also overrides http_proxy and the like.
    set(CURLOPT_PROXY, "");
  } else {
    // The scheme is fixed, so the configured text can't name another kind
    // of proxy; no_proxy and the like are overridden as well.
    const std::string proxy_url = "http://" + state->proxy;
    set(CURLOPT_PROXY, proxy_url.c_str());
    set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    set(CURLOPT_NOPROXY, "");
  }
  set(CURLOPT_HEADERFUNCTION, &WatchHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(state));
  set(CURLOPT_WRITEFUNCTION, &AppendBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(state));
  return ok;
}

// What a session from OpenTls changes: https:// besides http://, HTTP/2 over
// TLS where the server offers it, and the certificate checks of `tls`.
bool SetUpTls(CURL* easy, Session::State* state, const Tls& tls) {
  bool ok = AllowSchemes(easy, "http,https", CURLPROTO_HTTP | CURLPROTO_HTTPS);
  auto set = [&](CURLoption option, auto value) {
    ok = ok && Curl().easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_ERRORBUFFER, state->error);
  if (!tls.ca_file.empty()) {
    // The bundle replaces the system's store, folder of hashed certificates included.
    set(CURLOPT_CAINFO, tls.ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_SSL_VERIFYPEER, tls.verify ? 1L : 0L);
  set(CURLOPT_SSL_VERIFYHOST, tls.verify ? 2L : 0L);
  return ok;
}

// curl's words for a TLS failure without its prefixes: "SSL certificate
// problem: certificate has expired" says "certificate has expired", and
// OpenSSL's "error:0A00010B:SSL routines::wrong version number" its last part.
std::string TlsReason(const char* error, CURLcode code) {
  std::string_view text = error[0] != '\0' ? error : Curl().easy_strerror(code);
  for (const std::string_view prefix : {"SSL certificate problem: ", "SSL: "})
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  constexpr std::string_view kRoutines = "routines::";
  if (const auto at = text.rfind(kRoutines); at != std::string_view::npos)
    text.remove_prefix(at + kRoutines.size());
  return std::string(core::TrimSpace(text));
}

}  // namespace

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Session::~Session() = default;

std::unique_ptr<Session> Session::Open(std::string_view user_agent, std::string_view proxy) {
  if (!Curl().ok) return nullptr;
  auto state = std::make_unique<State>();
  state->proxy = std::string(proxy);
  state->easy.reset(Curl().easy_init());
  if (state->easy == nullptr) return nullptr;
  if (!SetUp(state->easy.get(), state.get(), user_agent)) return nullptr;
  return std::unique_ptr<Session>(new Session(std::move(state)));
}

std::unique_ptr<Session> Session::OpenTls(std::string_view user_agent, std::string_view proxy,
                                          const Tls& tls) {
  std::unique_ptr<Session> session = Open(user_agent, proxy);
  if (session == nullptr || !SetUpTls(session->state_->easy.get(), session->state_.get(), tls))
    return nullptr;
  return session;
}

GetResult Session::Get(const std::string& url, const std::string& extra_header,
                       std::size_t max_body) {
  State& s = *state_;
  CURL* easy = s.easy.get();
  s.body.clear();
  s.max_body = max_body;
  s.too_large = false;
  s.content_length.clear();
  s.conflicting_length = false;
  s.status = 0;
  s.retry_after.clear();
  s.validators = {};
  s.content_range.clear();
  s.failure = Failure::kNone;
  s.failure_reason.clear();
  s.error[0] = '\0';
  s.period_start = Clock::now();
  s.period_bytes = 0;

  if (extra_header != s.header || (s.headers == nullptr && !extra_header.empty())) {
    s.headers.reset();
    s.header = extra_header;
    // One list item per line.
    for (std::string_view rest = extra_header; !rest.empty();) {
      const std::size_t end = std::min(rest.find("\r\n"), rest.size());
      curl_slist* list =
          Curl().slist_append(s.headers.get(), std::string(rest.substr(0, end)).c_str());
      if (list == nullptr) {
        s.headers.reset();
        s.header.clear();
        s.failure = Failure::kBroken;
        return GetResult::kFailed;
      }
      if (s.headers == nullptr) s.headers.reset(list);  // later lines go on its end
      rest.remove_prefix(std::min(end + 2, rest.size()));
    }
  }
  if (Curl().easy_setopt(easy, CURLOPT_URL, url.c_str()) != CURLE_OK ||
      Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, s.headers.get()) != CURLE_OK ||
      Curl().easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body)) !=
          CURLE_OK) {
    s.failure = Failure::kBroken;
    return GetResult::kFailed;
  }
  const CURLcode code = Curl().easy_perform(easy);
  long status = 0;
  if (Curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) s.status = status;
  if (code == CURLE_OK && !s.conflicting_length) return GetResult::kOk;
  s.body.clear();
  if (s.too_large || code == CURLE_FILESIZE_EXCEEDED) return GetResult::kTooLarge;
  // Differing lengths leave the body's end unknown: a broken response.
  s.failure = s.conflicting_length ? Failure::kBroken : FailureOf(code);
  if (s.failure == Failure::kTls) {
    try {
      s.failure_reason = TlsReason(s.error, code);
    } catch (...) {
      // The class alone, without its reason.
    }
  }
  return GetResult::kFailed;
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
  g_connect_timeout_ms = static_cast<long>(connect.count());
  g_stall_timeout_ms = static_cast<long>(stall.count());
}
void ResetTimeouts() {
  g_connect_timeout_ms = kDefaultConnectTimeoutMs;
  g_stall_timeout_ms = kDefaultStallTimeoutMs;
}
}  // namespace testing

}  // namespace quilt::platform::http
