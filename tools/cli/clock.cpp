/*
 * Turns the time options of the commands into seconds since 1970. NowOf gives the present, from
 * its option's text or else from the system clock. CutoffOf reads no clock but takes the present
 * as an argument, so a fixed one makes its result repeatable. Text that can't be parsed ends in a
 * UsageError.
 */
#include "cli/clock.h"

#include <charconv>
#include <chrono>

#include "cli/errors.h"
#include "core/tile_freshness.h"

namespace quilt::tool {
namespace {

std::optional<int64_t> ParseNow(const std::string& text) {
  if (!text.empty() && text.front() == '@') {
    int64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data() + 1, text.data() + text.size(), seconds);
    // The number must run to the end of the text: "@120" gives 120, while "@120s" stops at the "s"
    // and is refused.
    if (error == std::errc() && end == text.data() + text.size() && text.size() > 1) return seconds;
    return std::nullopt;
  }
  return core::ParseMoment(text);
}

}  // namespace

void AddNowOption(CLI::App& sub, std::string& now) {
  // CLI11 leaves an option with an empty group out of the help.
  sub.add_option("--now", now, "The time it is, for tests")->group("");
}

int64_t NowOf(const std::string& now) {
  if (now.empty())
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  const auto seconds = ParseNow(now);
  if (!seconds) throw UsageError("--now: not a moment: " + now);
  return *seconds;
}

std::optional<int64_t> CutoffOf(const std::string& older_than_option, const std::string& older_than,
                                const std::string& before_option, const std::string& before,
                                int64_t now) {
  if (!older_than.empty() && !before.empty())
    throw UsageError("give " + older_than_option + " or " + before_option + ", not both");
  if (!older_than.empty()) {
    const auto span = core::ParseSpan(older_than);
    if (!span)
      throw UsageError(older_than_option + ": not a span of time (30d, 12h, 2w): " + older_than);
    // With `now` at 1000000, "12h" gives 1000000 - 43200 = 956800.
    return now - *span;
  }
  if (!before.empty()) {
    const auto moment = core::ParseMoment(before);
    if (!moment)
      throw UsageError(before_option +
                       ": not a date (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ): " + before);
    return *moment;
  }
  return std::nullopt;
}

}  // namespace quilt::tool
