// Fault injection for tests, as a full disk, a failing medium or a kill
// would strike: the file layer counts every write and flush it performs, and
// a test can make one of them go wrong. Nothing in the library arms it; while
// it is disarmed, a write costs one relaxed atomic increment more.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quilt::platform::faults {

enum class Fault {
  kFail,        // the write or flush fails with an I/O error
  kShort,       // a write moves half its bytes; the next write or flush fails: the disk is full
  kKill,        // the process is killed (SIGKILL) just before the write or flush
  kKillMidway,  // a write moves half its bytes, then the process is killed
};

// Makes the n-th write or flush from now on (counting from 1) go wrong once,
// then disarms. Resets the count.
void Arm(std::int64_t n, Fault fault);
// No fault from now on. Resets the count.
void Disarm();
// Writes and flushes since the last Arm or Disarm: a clean run tells how many
// points there are to strike.
std::int64_t Count();

namespace detail {
// Called by the file layer before each write of `n` bytes (n == 0: a flush).
// False: fail it with the error set (errno). True: go on with `n`, possibly
// lowered.
bool Admit(std::size_t& n);
}  // namespace detail

}  // namespace quilt::platform::faults
