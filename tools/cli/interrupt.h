// Ctrl-C for long commands.
#pragma once

#include <atomic>

namespace quilt::tool {

// Catches Ctrl-C (and SIGTERM) while alive, so a long command stops between
// steps and cleans up after itself instead of dying where it stands. One at
// a time.
class InterruptGuard {
 public:
  InterruptGuard();  // clears Interrupted()
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// Whether SIGINT or SIGTERM came since the guard was made; the flag itself
// for what waits on it.
bool Interrupted();
const std::atomic<bool>* InterruptFlag();
// The exit code of a command stopped so: 128 + the signal's number, as a
// shell reports a command the signal ended (130 for Ctrl-C).
int InterruptedExitCode();

}  // namespace quilt::tool
