/*
 * Downloads tiles over one HTTP session with retries, and puts their bytes into a store. Get takes
 * a turn from the optional rate limiter, makes a request, reduces the reply to an Outcome, and
 * either returns it or sleeps and tries again. The limiter locks its state, so several threads can
 * share one, whereas a TileFetcher uses its session and random generator without a lock and
 * belongs to one thread at a time. A stop flag is polled during both kinds of wait, but not by Get
 * during a request.
 */
#include "fetch/tile_fetcher.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <thread>

#include "core/limits.h"
#include "core/tile_format.h"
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

// A 2xx status isn't enough: the body must also be a recognised tile format, or the result is
// kBadSignature, which isn't retried. Statuses outside the ranges tested, such as a 3xx, end up as
// kOther4xx too.
Outcome OutcomeOfStatus(long status, std::span<const std::byte> body) {
  if (status >= 200 && status <= 299)
    return core::FormatOfTile(body) != core::TileFormat::kOther ? Outcome::kDownloaded
                                                                : Outcome::kBadSignature;
  if (status == 404 || status == 410) return Outcome::kNotFound;
  if (status >= 500 && status <= 599) return Outcome::kServerError;
  return Outcome::kOther4xx;
}

Outcome OutcomeOfFailure(platform::http::Failure failure) {
  switch (failure) {
    case platform::http::Failure::kUnreachable:
      return Outcome::kUnreachable;
    case platform::http::Failure::kTimeout:
      return Outcome::kTimeout;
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
    case Outcome::kBadSignature:
      return "bad signature";
    case Outcome::kTooLarge:
      return "too large";
    case Outcome::kNotStored:
      return "not stored";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kStopped:
      return "stopped";
  }
  return "failed";
}

// Four requests per second give an interval of 250 ms. A rate of zero or less leaves the interval
// untouched.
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
    // With a 250 ms interval, three threads arriving together on an idle limiter get turns at 0,
    // 250 and 500 ms. They sleep after the lock is released, so a waiting thread doesn't keep
    // others from reserving theirs.
    turn = std::max(Clock::now(), next_);
    next_ = turn + interval_;
  }
  return SleepUntil(turn, stop);
}

bool SleepUntil(Clock::time_point until, const std::atomic<bool>* stop) {
  // Short naps, so that Ctrl-C is seen within a tenth of a second.
  constexpr milliseconds kNap{100};
  for (;;) {
    // Tested before the time, so a stop wins even when the moment has already come.
    if (stop != nullptr && *stop) return false;
    const Clock::time_point now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kNap));
  }
}

// Returns -1 ms when the header is empty or unreadable, which Get tells apart from 0, meaning ask
// again at once.
milliseconds ParseRetryAfter(const std::string& value, std::chrono::system_clock::time_point now) {
  if (value.empty()) return milliseconds(-1);
  uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The whole value must be digits: "120" gives 120000 ms. The cap of 2^30 seconds keeps the
  // multiplication by 1000 within 64 bits.
  if (error == std::errc() && end == value.data() + value.size())
    return milliseconds(static_cast<int64_t>(std::min<uint64_t>(seconds, 1u << 30)) * 1000);
  // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm = {};
  const char* rest = ::strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (rest == nullptr || *rest != '\0') return milliseconds(-1);
  // timegm reads the fields as UTC, where mktime would shift them by the local time zone. A date
  // already past becomes a wait of 0.
  const auto when = std::chrono::system_clock::from_time_t(::timegm(&tm));
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(when - now));
}

std::unique_ptr<TileFetcher> TileFetcher::Open(const std::string& user_agent) {
  auto session = platform::http::Session::Open(user_agent, "");
  if (session == nullptr) return nullptr;
  return std::unique_ptr<TileFetcher>(new TileFetcher(std::move(session)));
}

TileFetcher::TileFetcher(std::unique_ptr<platform::http::Session> session)
    : session_(std::move(session)), random_(std::random_device{}()) {}

TileFetcher::Result TileFetcher::Get(const std::string& url, const FetchPolicy& policy) {
  static const std::string kNoHeader;
  Result result;
  for (int attempt = 0;; ++attempt) {
    if (policy.rate != nullptr && !policy.rate->Wait(policy.stop)) return result;
    result.attempts = attempt + 1;
    const auto got = session_->Get(url, kNoHeader, core::kMaxDownloadBytes);
    result.status = session_->Status();
    if (got == platform::http::GetResult::kTooLarge)
      result.outcome = Outcome::kTooLarge;
    else if (got == platform::http::GetResult::kFailed)
      result.outcome = OutcomeOfFailure(session_->LastFailure());
    else
      result.outcome = OutcomeOfStatus(result.status, session_->Body());
    // The first request is attempt 0, so retries = 3 allows four requests in all.
    if (!Retryable(result.outcome, result.status) || attempt >= policy.retries) return result;

    milliseconds wait = ParseRetryAfter(session_->RetryAfter(), std::chrono::system_clock::now());
    if (wait >= milliseconds(0)) {
      wait = std::min(wait, policy.max_retry_after);
    } else {
      // The wait doubles with each attempt up to max_backoff, then loses a random part of up to
      // half, so that clients failing together don't return together. With a backoff of 500 ms,
      // attempt 2 gives 2000 ms and a wait of 1000 to 2000 ms, if the maximum allows it. Limiting
      // the shift to 20 keeps a long run of retries from overflowing.
      const int64_t full = std::min<int64_t>(policy.max_backoff.count(),
                                             policy.backoff.count() << std::min(attempt, 20));
      std::uniform_int_distribution<int64_t> jitter(0, full / 2);
      wait = milliseconds(full - jitter(random_));
    }
    if (!SleepUntil(Clock::now() + wait, policy.stop)) return result;  // keeps the last failure
  }
}

bool StoreTile(const std::string& path, std::span<const std::byte> body) {
  // As the library's fetch does: a tile held by another opener, or
  // read-only, is not replaced; the lock is held across the rename.
  const platform::File current = platform::OpenExclusive(path, platform::Access::kReadWrite);
  // A failed open counts as a refusal only if the file exists; a tile not stored yet goes on to be
  // written.
  if (!current.IsOpen() && platform::FileExists(path)) return false;
  // Unsynced: a tile can be fetched again, and a flush per tile costs more
  // than its download.
  return platform::ReplaceFileAtomically(path, body, platform::Flush::kUnsynced);
}

std::string DefaultUserAgent() { return std::string("quilt/") + QUILT_VERSION; }

}  // namespace quilt::tool
