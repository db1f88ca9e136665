// Shared by the POSIX and Linux file code: a system call that a signal
// interrupted is made again.
#pragma once

#include <cerrno>

namespace quilt::platform::posix {

template <class F>
auto RetryOnInterrupt(F call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace quilt::platform::posix
