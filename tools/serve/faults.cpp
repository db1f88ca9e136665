/*
 * Wraps a tile source so that each request first waits, then makes one random draw that picks a
 * dropped connection, a configured status or the inner source's own answer. Status shares are
 * parsed from text one by one, and the factory checks their sum before it builds the wrapper,
 * because the draw relies on a total of at most 1. Coverage and readiness pass straight through,
 * with neither delay nor fault.
 */
#include "serve/faults.h"

#include <charconv>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

namespace quilt::serve {
namespace {

class FaultySource : public TileSource {
 public:
  FaultySource(std::shared_ptr<const TileSource> inner, FaultOptions options)
      : inner_(std::move(inner)), options_(std::move(options)) {}

  std::optional<TileBody> Get(const TileRequest& request) const override {
    return Answer(request).tile;
  }

  SourceReply Answer(const TileRequest& request) const override {
    // One generator per thread, seeded on its first request, so concurrent requests share no
    // random state and need no lock.
    thread_local std::mt19937_64 random{std::random_device{}()};
    int delay = options_.latency_ms;
    if (options_.jitter_ms > 0)
      delay += std::uniform_int_distribution<int>(-options_.jitter_ms, options_.jitter_ms)(random);
    // Jitter larger than the latency can make the delay negative, which means no wait: 10 ms with
    // a jitter of 30 gives -20 to 40.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    // One draw from [0, 1) is spent share by share. With a fail rate of 0.1 and one status of
    // share 0.2, a draw of 0.25 passes the first test, becomes 0.15 and gets the status; 0.35
    // becomes 0.25, then 0.05, and goes to the inner source.
    double draw = std::uniform_real_distribution<double>(0, 1)(random);
    if (draw < options_.fail_rate) {
      SourceReply dropped;
      dropped.drop = true;
      return dropped;
    }
    draw -= options_.fail_rate;
    for (const StatusShare& fault : options_.statuses) {
      if (draw < fault.share) {
        SourceReply answer;
        answer.status = fault.status;
        answer.reason = "injected fault";
        if (fault.retry_after >= 0) answer.retry_after = std::to_string(fault.retry_after);
        return answer;
      }
      draw -= fault.share;
    }
    return inner_->Answer(request);
  }

  // Over an inner source that may block, every request goes the slow way:
  // asking it first at hand and then again would draw the faults twice.
  bool MayBlock() const override {
    return options_.latency_ms > 0 || options_.jitter_ms > 0 || inner_->MayBlock();
  }

  std::optional<Extent> Coverage(TileKind kind) const override { return inner_->Coverage(kind); }
  std::string Unready() const override { return inner_->Unready(); }

 private:
  std::shared_ptr<const TileSource> inner_;
  FaultOptions options_;
};

}  // namespace

StatusShare ParseStatusShare(const std::string& text) {
  StatusShare fault;
  const auto bad = [&](const std::string& why) {
    return std::invalid_argument("\"" + text + "\": " + why);
  };
  const auto first = text.find(':');
  if (first == std::string::npos) throw bad("expected CODE:SHARE[:RETRY_AFTER]");
  const auto second = text.find(':', first + 1);
  const std::string code = text.substr(0, first);
  const std::string share =
      text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  // Parsing stops at the first character that doesn't fit, so the end is compared too: "503x" is
  // refused, not read as 503.
  const auto whole = [](const std::string& s, int& value) {
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    return !s.empty() && error == std::errc() && end == s.data() + s.size();
  };
  if (!whole(code, fault.status)) throw bad("the status is not a number");
  if (fault.status < 400 || fault.status > 599) throw bad("the status is out of range 400..599");
  const auto [end, error] = std::from_chars(share.data(), share.data() + share.size(), fault.share);
  if (share.empty() || error != std::errc() || end != share.data() + share.size())
    throw bad("the share is not a number");
  // The negated form also refuses NaN, which from_chars accepts and which fails every comparison.
  if (!(fault.share >= 0 && fault.share <= 1)) throw bad("the share is out of range 0..1");
  if (second != std::string::npos) {
    if (!whole(text.substr(second + 1), fault.retry_after))
      throw bad("the Retry-After seconds are not a number");
    if (fault.retry_after < 0) throw bad("the Retry-After seconds are out of range 0..");
  }
  return fault;
}

std::unique_ptr<TileSource> MakeFaultySource(std::shared_ptr<const TileSource> inner,
                                             FaultOptions options) {
  double total = options.fail_rate;
  // Past 1, later statuses would get less than their share: 0.6 and 0.7 would leave the second
  // only 0.4, and nothing for the inner source.
  for (const StatusShare& fault : options.statuses) total += fault.share;
  if (total > 1) throw std::invalid_argument("the fault shares add up to more than 1");
  return std::make_unique<FaultySource>(std::move(inner), std::move(options));
}

}  // namespace quilt::serve
