// The clock of the commands that judge tiles by age (fetch --refresh-*,
// store info, store prune): the system's, or the one a hidden --now sets,
// so that tests decide what time it is.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace quilt::tool {

// The hidden --now MOMENT (core::ParseMoment's forms, or @SECONDS).
void AddNowOption(CLI::App& sub, std::string& now);
// Seconds since 1970: --now's, else the system clock's at this call.
int64_t NowOf(const std::string& now);

// The time before which a tile counts as old: --older-than SPAN before
// `now`, or --before MOMENT; nothing when neither is given. Both at once,
// or text that is neither, is a usage error naming the option.
std::optional<int64_t> CutoffOf(const std::string& older_than_option, const std::string& older_than,
                                const std::string& before_option, const std::string& before,
                                int64_t now);

}  // namespace quilt::tool
