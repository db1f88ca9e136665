/*
 * Turns SIGINT and SIGTERM into a flag that running code polls. The guard installs the handler and
 * puts the earlier ones back when it goes; the handler only stores to two atomics, which the free
 * functions read.
 */
#include "cli/interrupt.h"

#include <csignal>

namespace quilt::tool {

namespace {

// Set by Ctrl-C; long commands look at it between steps.
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{SIGINT};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void OnInterrupt(int signal_number) {
  // Stored before the flag, so whoever sees the flag set finds the number of a signal that came.
  g_signal = signal_number;
  g_interrupted = true;
}

#if defined(_WIN32)
// Windows has no sigaction; the C runtime's signal() serves.
void (*g_old_int)(int) = nullptr;
void (*g_old_term)(int) = nullptr;
#else
// One slot per signal: a second guard alive at once would save OnInterrupt over the handlers to be
// restored.
struct sigaction g_old_int = {};
struct sigaction g_old_term = {};
#endif

}  // namespace

InterruptGuard::InterruptGuard() {
  // Cleared before the handlers go in; afterwards, it could wipe out a signal just caught.
  g_interrupted = false;
#if defined(_WIN32)
  g_old_int = std::signal(SIGINT, OnInterrupt);
  g_old_term = std::signal(SIGTERM, OnInterrupt);
#else
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &g_old_int);
  sigaction(SIGTERM, &action, &g_old_term);
#endif
}

InterruptGuard::~InterruptGuard() {
#if defined(_WIN32)
  std::signal(SIGINT, g_old_int);
  std::signal(SIGTERM, g_old_term);
#else
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
#endif
}

bool Interrupted() { return g_interrupted; }

const std::atomic<bool>* InterruptFlag() { return &g_interrupted; }

int InterruptedExitCode() { return 128 + g_signal; }

}  // namespace quilt::tool
