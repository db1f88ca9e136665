// Changes to the files that sources serve from, as the kernel reports them
// (inotify), so that the next request looks at a file's path after a change
// rather than at the next periodic check. One queue
// of notices serves the process; while a server runs, each of its loops
// reads the queue as soon as it holds a notice, before the requests that
// came after the notice (serve/server.h).
//
// The kernel reports what goes through the file system of this machine:
// writes, cuts, attribute and link changes of the file, and names renamed,
// created or removed in its folder. What it doesn't report (another
// machine's writes on a network file system) the sources' periodic check
// still finds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace quilt::serve {

class FileWatch {
 public:
  // Watches the file open at `fd` (its inode, whatever takes its name
  // later) and the name `path` gave it in its folder. Null when the kernel
  // gives no watch (no inotify, no watches left).
  static std::shared_ptr<const FileWatch> Start(int fd, const std::string& path);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Moves on with every notice of the file or of its name.
  std::uint64_t Changes() const { return changes_->load(std::memory_order_acquire); }

 private:
  FileWatch() = default;
  std::shared_ptr<std::atomic<std::uint64_t>> changes_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  int file_wd_ = -1;
  int folder_wd_ = -1;
};

// One state of a source's file and what the notices said of it since a
// source last looked at the file.
class WatchedState {
 public:
  enum class Verdict {
    kUnwatched,  // no watch, or no loop reads the notices: look on every request
    kQuiet,      // nothing reported since the last look: the file is as it was
    kChanged,    // a change reported since the last look: look again
  };

  WatchedState() = default;
  // Watches the file open at `fd`. The first verdict is kChanged, so that a
  // change between the file's opening and its watch is looked for.
  void Watch(int fd, const std::string& path);
  // Shares another state's watch of the same open file.
  void ShareWatch(const WatchedState& other);
  Verdict Check() const;
  // Before a look at the file: what the look covers, for Looked.
  std::uint64_t Changes() const { return watch_ ? watch_->Changes() : 0; }
  void Looked(std::uint64_t changes) const { seen_.store(changes, std::memory_order_release); }

 private:
  std::shared_ptr<const FileWatch> watch_;
  mutable std::atomic<std::uint64_t> seen_{0};
};

// A source's current state of its file (a HeldState of a type with a
// `watched` WatchedState). A change reported since the last look has
// `reload` run first, when `may_reload`.
template <typename Held, typename Reload>
auto LoadWatched(const Held& held, bool may_reload, const Reload& reload) {
  auto state = held.Load();
  if (may_reload && state->watched.Check() == WatchedState::Verdict::kChanged) {
    reload();
    state = held.Load();
  }
  return state;
}

// Whether the notices are read as they come: while a server's loops read
// them. Without, sources look at their files on every request.
bool NoticesRead();

// For the server. The queue's descriptor (made on the first call), or -1
// when the kernel gives none.
int NoticeDescriptor();
// Takes every notice queued; each loop calls it when the descriptor is
// readable. Safe from any thread: a loop that finds the queue empty
// returns only once another's reading is done.
void ReadNotices();
// The servers whose loops read the notices: +1 as one starts, -1 as it stops.
void CountNoticeReader(int delta);

}  // namespace quilt::serve
