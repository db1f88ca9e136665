// Dates as HTTP writes them (an IMF-fixdate, "Sun, 06 Nov 1994 08:49:37
// GMT") and civil dates, in seconds since 1970-01-01 UTC, computed without
// the C library's time zone state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilt::core {

// Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day);

// An IMF-fixdate and back; nothing for any other form.
std::string HttpDate(std::int64_t seconds);
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

}  // namespace quilt::core
