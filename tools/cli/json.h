// JSON output of the commands.
#pragma once

#include <string>
#include <string_view>

namespace quilt::tool {

// A JSON string literal of text, quotes included.
std::string JsonString(std::string_view text);

}  // namespace quilt::tool
