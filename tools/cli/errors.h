// How a command fails: the exit code follows from the type.
#pragma once

#include <stdexcept>

namespace quilt::tool {

// A failure of the command (exit code 1); the message names the file or
// argument at fault and goes to stderr as one line.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A bad combination of arguments that the parser can't see (exit code 2).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace quilt::tool
