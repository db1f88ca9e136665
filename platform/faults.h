// Fault injection for tests, as a full disk, a failing medium or a kill
// would strike: the file layer counts every write and flush it performs, and
// a test can make one of them go wrong. Nothing in the library arms it; while
// it is disarmed, a write costs one relaxed atomic increment more.
//
// It also records, on request, the order of every write, flush, cut,
// creation and removal, with the bytes written, so that a test can replay a
// power loss at each point of a build, an extension or a rollback
// (PowerLossStates). The POSIX layer records; the Windows one does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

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

// Makes the n-th read of a copy's source (CopyBytes) from now on go wrong
// once: kFail fails it (EIO), kShort gives half its bytes and then ends the
// source, as a file that shrank while it was copied. Resets the count.
void ArmRead(std::int64_t n, Fault fault);
// Reads of a copy's source since the last ArmRead or Disarm.
std::int64_t ReadCount();

// One step the file layer took, as the medium sees it.
struct Step {
  enum class Kind {
    kCreate,       // a new, empty file at `path`
    kWrite,        // `bytes` at `offset` of the file at `path`
    kCut,          // the file at `path` cut or extended to `offset` bytes
    kFlush,        // the file at `path` flushed: every change before is on the medium
    kRemove,       // the name `path` removed
    kFlushFolder,  // the folder `path` flushed: its creations and removals are on the medium
  };
  Kind kind = Kind::kWrite;
  std::string path;  // canonical: absolute, no link
  std::int64_t offset = 0;
  std::string bytes;
};

// Records from now on (forgetting an earlier recording) until TakeRecording.
void StartRecording();
std::vector<Step> TakeRecording();

// Contents by canonical path; a path not in the map has no file.
using Files = std::map<std::string, std::string>;

// What the medium may hold when the power goes after the first `point`
// steps, from `before` (the files as they were when the recording started).
// Every change to a file before its last flush is kept, and every creation
// and removal before its folder's last flush. Of one file's later changes
// the medium holds none, any one alone, all but any one, or all (a disk
// writes in its own order), the other files none of theirs; and either no
// unflushed creation or removal, or all of them: one Files for each of
// these. Changes to a file whose name was removed or never reached the
// folder are lost with it.
std::vector<Files> PowerLossStates(const Files& before, std::span<const Step> steps,
                                   std::size_t point);

namespace detail {
// Called by the file layer before each write of `n` bytes (n == 0: a flush).
// False: fail it with the error set (errno). True: go on with `n`, possibly
// lowered.
bool Admit(std::size_t& n);
// Called by the copy before each read of `n` bytes of its source.
enum class ReadVerdict { kGo, kFail, kEndAfter };  // kEndAfter: `n` lowered, then the end
ReadVerdict AdmitRead(std::size_t& n);
// Whether steps are being recorded, and the file layer's report of one.
bool Recording();
void Record(Step step);
}  // namespace detail

}  // namespace quilt::platform::faults
