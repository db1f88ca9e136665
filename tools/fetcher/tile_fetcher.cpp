#include "fetcher/tile_fetcher.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include "core/http_date.h"
#include "core/limits.h"
#include "platform/file.h"
#include "platform/freshness.h"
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
  const auto when = core::ParseHttpDate(value);
  if (!when) return milliseconds(-1);
  const std::chrono::system_clock::time_point at{std::chrono::seconds(*when)};
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(at - now));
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

TileFetcher::Result TileFetcher::Get(const std::string& url, const FetchPolicy& policy,
                                     const std::string& conditional) {
  Result result;
  for (int attempt = 0;; ++attempt) {
    if (policy.rate != nullptr && !policy.rate->Wait(policy.stop)) return result;
    result.attempts = attempt + 1;
    platform::http::Classified got = platform::http::Classify(
        *session_, session_->Get(url, conditional, core::kMaxDownloadBytes), !conditional.empty());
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

bool KeepFreshness(const std::string& path, int64_t now, const core::TileValidators& validators) {
  // Where the file system keeps no record, the time alone stands for it.
  platform::WriteValidators(path, validators);
  return platform::SetModifiedSeconds(path, now);
}

std::string DefaultUserAgent() { return std::string("quilt/") + QUILT_VERSION; }

}  // namespace quilt::tool
