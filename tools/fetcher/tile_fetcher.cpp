#include "fetcher/tile_fetcher.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include "core/limits.h"
#include "platform/file.h"
#include "quilt/quilt_config.h"

namespace quilt::tool {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool Retryable(Outcome outcome, long status) {
  switch (outcome) {
    case Outcome::kServerError:
    case Outcome::kUnreachable:
    case Outcome::kTimeout:
    case Outcome::kBroken:
      return true;
    case Outcome::kOther4xx:
      return status == 429;  // too many requests: wait and ask again
    default:
      return false;
  }
}

// Days from 1970-01-01 to a civil date (the proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// An IMF-fixdate, the one form of date a server may send.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(const std::string& text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters, fixed positions.
  if (text.size() != 29 || text.compare(3, 2, ", ") != 0 || text.compare(25, 4, " GMT") != 0)
    return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t length, int64_t& value) {
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + length, value);
    return error == std::errc() && end == text.data() + at + length;
  };
  int64_t day = 0, year = 0, hour = 0, minute = 0, second = 0, month = 0;
  for (int m = 0; m < 12; ++m)
    if (text.compare(8, 3, kMonths[m]) == 0) month = m + 1;
  if (month == 0 || !number(5, 2, day) || !number(12, 4, year) || !number(17, 2, hour) ||
      !number(20, 2, minute) || !number(23, 2, second) || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  const int64_t seconds =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace

RateLimiter::RateLimiter(double per_second) {
  if (per_second > 0)
    interval_ = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / per_second));
}

bool RateLimiter::Wait(const std::atomic<bool>* stop) {
  if (interval_ == Clock::duration::zero()) return stop == nullptr || !*stop;
  Clock::time_point turn;
  {
    // Turns are handed out one interval apart; an idle spell earns no burst.
    std::lock_guard lock(mutex_);
    turn = std::max(Clock::now(), next_);
    next_ = turn + interval_;
  }
  return SleepUntil(turn, stop);
}

bool SleepUntil(Clock::time_point until, const std::atomic<bool>* stop) {
  // Short naps, so that Ctrl-C is seen within a tenth of a second.
  constexpr milliseconds kNap{100};
  for (;;) {
    if (stop != nullptr && *stop) return false;
    const Clock::time_point now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kNap));
  }
}

milliseconds ParseRetryAfter(const std::string& value, std::chrono::system_clock::time_point now) {
  if (value.empty()) return milliseconds(-1);
  uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error == std::errc() && end == value.data() + value.size())
    return milliseconds(static_cast<int64_t>(std::min<uint64_t>(seconds, 1u << 30)) * 1000);
  // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
  const auto when = ParseHttpDate(value);
  if (!when) return milliseconds(-1);
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(*when - now));
}

std::unique_ptr<TileFetcher> TileFetcher::Open(const std::string& user_agent,
                                               const platform::http::Tls& tls) {
  auto session = platform::http::Session::OpenTls(user_agent, "", tls);
  if (session == nullptr) return nullptr;
  return std::unique_ptr<TileFetcher>(new TileFetcher(std::move(session)));
}

TileFetcher::TileFetcher(std::unique_ptr<platform::http::Session> session)
    : session_(std::move(session)), random_(std::random_device{}()) {
  timing.sleep = [](milliseconds delay, const std::atomic<bool>* stop) {
    return SleepUntil(Clock::now() + delay, stop);
  };
  timing.now = [] { return std::chrono::system_clock::now(); };
  timing.jitter = [this](int64_t most) {
    return std::uniform_int_distribution<int64_t>(0, most)(random_);
  };
}

TileFetcher::Result TileFetcher::Get(const std::string& url, const FetchPolicy& policy) {
  static const std::string kNoHeader;
  Result result;
  for (int attempt = 0;; ++attempt) {
    if (policy.rate != nullptr && !policy.rate->Wait(policy.stop)) return result;
    result.attempts = attempt + 1;
    platform::http::Classified got =
        platform::http::Classify(*session_, session_->Get(url, kNoHeader, core::kMaxDownloadBytes));
    result.status = got.status;
    result.outcome = got.outcome;
    result.reason = std::move(got.reason);
    if (!Retryable(result.outcome, result.status) || attempt >= policy.retries) return result;

    milliseconds wait = ParseRetryAfter(session_->RetryAfter(), timing.now());
    if (wait >= milliseconds(0)) {
      wait = std::min(wait, policy.max_retry_after);
    } else {
      const int64_t full = std::min<int64_t>(policy.max_backoff.count(),
                                             policy.backoff.count() << std::min(attempt, 20));
      wait = milliseconds(full - timing.jitter(full / 2));
    }
    if (!timing.sleep(wait, policy.stop)) return result;  // keeps the last failure
  }
}

bool StoreTile(const std::string& path, std::span<const std::byte> body) {
  // As the library's fetch does: a tile held by another opener, or
  // read-only, is not replaced. Unsynced: a tile can be fetched again, and a
  // flush per tile costs more than its download.
  return platform::ReplaceUnlessHeld(path, body, platform::Flush::kUnsynced);
}

std::string DefaultUserAgent() { return std::string("quilt/") + QUILT_VERSION; }

}  // namespace quilt::tool
