// One tile from a tile server over a kept-alive session of platform/'s HTTP
// layer, with retries, backoff and a shared rate limit, and the class of
// failure when it can't be had.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>

#include "platform/fetch_outcome.h"
#include "platform/http.h"

namespace quilt::tool {

// How a tile came out (platform/fetch_outcome.h, which the probe of the
// library's failed fetches shares).
using platform::http::IsFailure;
using platform::http::kOutcomes;
using platform::http::Outcome;
using platform::http::OutcomeName;
using platform::http::StatusSaysWhy;

// Requests per second across every session that shares it; 0: no limit.
class RateLimiter {
 public:
  explicit RateLimiter(double per_second);
  // Waits for the next request's turn; false when `stop` was set meanwhile.
  bool Wait(const std::atomic<bool>* stop);

 private:
  using Clock = std::chrono::steady_clock;
  Clock::duration interval_{};
  std::mutex mutex_;
  Clock::time_point next_{};
};

// Sleeps until `until`, waking early when `stop` is set; false then.
bool SleepUntil(std::chrono::steady_clock::time_point until, const std::atomic<bool>* stop);

struct FetchPolicy {
  int retries = 3;  // further attempts after a retryable failure
  // The first backoff; each retry doubles it up to max_backoff, and a random
  // part of up to half of it is taken off so that jobs don't retry in step.
  std::chrono::milliseconds backoff{250};
  std::chrono::milliseconds max_backoff{30'000};
  // Retry-After is honoured up to this long.
  std::chrono::milliseconds max_retry_after{300'000};
  RateLimiter* rate = nullptr;              // shared; null: no limit
  const std::atomic<bool>* stop = nullptr;  // set: give up between attempts
};

// How long a Retry-After value (delay-seconds or an HTTP date) asks to wait;
// negative when it is neither.
std::chrono::milliseconds ParseRetryAfter(const std::string& value,
                                          std::chrono::system_clock::time_point now);

// Time and chance as the retries see them. Every fetcher starts with the
// real ones; tests put in their own to check the exact delays without
// sleeping.
struct RetryTiming {
  // Waits `delay`; false when `stop` was set meanwhile.
  std::function<bool(std::chrono::milliseconds delay, const std::atomic<bool>* stop)> sleep;
  // The wall clock, against which a Retry-After date is read.
  std::function<std::chrono::system_clock::time_point()> now;
  // A number from 0 to `most`, both included: the part taken off a backoff.
  std::function<std::int64_t(std::int64_t most)> jitter;
};

class TileFetcher {
 public:
  // A session for http:// and https:// that checks certificates as `tls`
  // says. Null when the session can't be set up.
  static std::unique_ptr<TileFetcher> Open(const std::string& user_agent,
                                           const platform::http::Tls& tls);

  struct Result {
    Outcome outcome = Outcome::kStopped;
    long status = 0;  // of the last attempt; 0 when no response came
    int attempts = 0;
    std::string reason;  // for kTls, the TLS layer's reason
  };
  // GETs `url` until it gives a tile body (kDownloaded, the body in Body())
  // or a failure that is final or the policy's retries ran out. With a
  // `conditional` header (core::ConditionalHeader) a 304 is kNotModified.
  Result Get(const std::string& url, const FetchPolicy& policy,
             const std::string& conditional = "");
  std::span<const std::byte> Body() const { return session_->Body(); }
  // The validators of the last response, to keep with its tile.
  const core::TileValidators& Validators() const { return session_->Validators(); }

  RetryTiming timing;

 private:
  explicit TileFetcher(std::unique_ptr<platform::http::Session> session);
  std::unique_ptr<platform::http::Session> session_;
  std::mt19937_64 random_;
};

// Writes a tile into the store in one step: the file holds the old tile or
// the new one, never a part. False when it can't (a file held by another
// opener, or read-only, is left alone).
bool StoreTile(const std::string& path, std::span<const std::byte> body);

// Keeps a tile's fetch time (`now`, seconds since 1970) and validators on
// its file (platform/freshness.h); false when even the time can't be set.
bool KeepFreshness(const std::string& path, std::int64_t now,
                   const core::TileValidators& validators);

// "quilt/1.0.0".
std::string DefaultUserAgent();

}  // namespace quilt::tool
