// JSON output of the commands.
#pragma once

#include <string>
#include <string_view>

namespace quilt::tool {

// A JSON string literal of text, quotes included.
std::string JsonString(std::string_view text);

// The shortest decimal that reads back as the same double, as JSON and the
// web's tools print numbers.
std::string JsonNumber(double value);

}  // namespace quilt::tool
