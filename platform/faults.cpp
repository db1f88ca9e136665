#include "platform/faults.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace quilt::platform::faults {
namespace {

std::atomic<std::int64_t> g_count{0};
std::atomic<std::int64_t> g_target{0};  // 0: disarmed
std::atomic<Fault> g_fault{Fault::kFail};
// What the write after a half one does: 0 nothing, 1 fail (disk full), 2 kill.
std::atomic<int> g_next{0};

// As abrupt as a kill: no destructors, no flush of buffered output.
[[noreturn]] void Kill() {
#ifdef SIGKILL
  std::raise(SIGKILL);
#endif
  std::_Exit(137);
}

bool Refuse(int error) {
  errno = error;
  return false;
}

}  // namespace

void Arm(std::int64_t n, Fault fault) {
  g_target = 0;
  g_fault = fault;
  g_next = 0;
  g_count = 0;
  g_target = n;
}

void Disarm() {
  g_target = 0;
  g_next = 0;
  g_count = 0;
}

std::int64_t Count() { return g_count.load(std::memory_order_relaxed); }

namespace detail {

bool Admit(std::size_t& n) {
  const std::int64_t seen = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (const int next = g_next.exchange(0, std::memory_order_relaxed); next != 0) {
    if (next == 2) Kill();
    return Refuse(ENOSPC);
  }
  if (seen != g_target.load(std::memory_order_relaxed)) return true;
  g_target = 0;
  const Fault fault = g_fault.load(std::memory_order_relaxed);
  if (fault == Fault::kKill) Kill();
  if (fault == Fault::kFail) return Refuse(EIO);
  // Half a write, then the rest goes wrong; a flush or a single byte has no half.
  const bool kill = fault == Fault::kKillMidway;
  if (n < 2) {
    if (kill) Kill();
    return Refuse(ENOSPC);
  }
  n /= 2;
  g_next = kill ? 2 : 1;
  return true;
}

}  // namespace detail
}  // namespace quilt::platform::faults
