#include "serve/file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quilt::serve {
namespace {

// The file's own inode: written, cut, its attributes or its links changed
// (removed, or another file renamed over its name), closed after a write.
constexpr std::uint32_t kFileMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// Its folder: names that come and go (each notice names its entry).
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

using Counter = std::atomic<std::uint64_t>;

struct Target {
  std::string name;  // in the folder; empty: the file's own inode
  std::shared_ptr<Counter> changes;
};

// The process's one queue, kept for its whole life: sources may still end
// while static objects are destroyed.
struct Queue {
  std::mutex mutex;
  // Set from before a read takes notices until their counts moved on: a
  // loop that found the queue empty because another was reading it waits.
  std::atomic<bool> reading{false};
  int fd = -1;
  std::unordered_map<int, std::vector<Target>> watches;  // by watch descriptor; under mutex
};

Queue& TheQueue() {
  static Queue* queue = [] {
    auto* made = new Queue;
    made->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return made;
  }();
  return *queue;
}

std::atomic<int> readers{0};

// Watches `path` with `mask` for `target`; -1 when the kernel won't.
int AddWatch(Queue& queue, const std::string& path, std::uint32_t mask, Target target) {
  const int wd = ::inotify_add_watch(queue.fd, path.c_str(), mask);
  if (wd >= 0) queue.watches[wd].push_back(std::move(target));
  return wd;
}

void DropWatch(Queue& queue, int wd, const std::shared_ptr<Counter>& changes) {
  auto it = queue.watches.find(wd);
  if (it == queue.watches.end()) return;  // the kernel ended it already
  std::vector<Target>& targets = it->second;
  for (auto t = targets.begin(); t != targets.end(); ++t) {
    if (t->changes != changes) continue;
    targets.erase(t);
    // One watch per inode serves every target on it.
    if (targets.empty()) {
      ::inotify_rm_watch(queue.fd, wd);
      queue.watches.erase(it);
    }
    return;
  }
}

}  // namespace

std::shared_ptr<const FileWatch> FileWatch::Start(int fd, const std::string& path) {
  // Made before the lock, so that one given up ends after it is let go.
  std::shared_ptr<FileWatch> watch(new FileWatch);
  Queue& queue = TheQueue();
  std::lock_guard lock(queue.mutex);
  if (queue.fd < 0) return nullptr;
  // The inode open at fd, through its /proc link: the file read, even if
  // another took its name meanwhile.
  watch->file_wd_ = AddWatch(queue, "/proc/self/fd/" + std::to_string(fd), kFileMask,
                             Target{std::string(), watch->changes_});
  if (watch->file_wd_ < 0) return nullptr;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  watch->folder_wd_ =
      name.empty() ? -1 : AddWatch(queue, folder, kFolderMask, Target{name, watch->changes_});
  if (watch->folder_wd_ < 0) {
    DropWatch(queue, watch->file_wd_, watch->changes_);
    return nullptr;
  }
  return watch;
}

FileWatch::~FileWatch() {
  Queue& queue = TheQueue();
  std::lock_guard lock(queue.mutex);
  if (file_wd_ >= 0) DropWatch(queue, file_wd_, changes_);
  if (folder_wd_ >= 0) DropWatch(queue, folder_wd_, changes_);
}

void WatchedState::Watch(int fd, const std::string& path) {
  watch_ = FileWatch::Start(fd, path);
  // Unseen: the first request looks at the file.
  seen_.store(Changes() - 1, std::memory_order_release);
}

void WatchedState::ShareWatch(const WatchedState& other) {
  watch_ = other.watch_;
  seen_.store(Changes() - 1, std::memory_order_release);
}

WatchedState::Verdict WatchedState::Check() const {
  if (!watch_ || !NoticesRead()) return Verdict::kUnwatched;
  Queue& queue = TheQueue();
  if (queue.reading.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(queue.mutex);  // until the counts moved on
  }
  return watch_->Changes() == seen_.load(std::memory_order_acquire) ? Verdict::kQuiet
                                                                    : Verdict::kChanged;
}

bool NoticesRead() { return readers.load(std::memory_order_acquire) > 0; }

int NoticeDescriptor() { return TheQueue().fd; }

void CountNoticeReader(int delta) { readers.fetch_add(delta, std::memory_order_acq_rel); }

void ReadNotices() {
  Queue& queue = TheQueue();
  // Held while the counts move on: a loop that finds the queue empty has
  // waited for the one that emptied it.
  std::lock_guard lock(queue.mutex);
  if (queue.fd < 0) return;
  queue.reading.store(true, std::memory_order_seq_cst);
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(queue.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        // Notices were lost: every file may have changed.
        for (auto& [wd, targets] : queue.watches)
          for (Target& t : targets) t.changes->fetch_add(1, std::memory_order_release);
        continue;
      }
      auto it = queue.watches.find(event->wd);
      if (it == queue.watches.end()) continue;
      // The name is padded with NULs; none: the watched inode itself.
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : "";
      for (Target& t : it->second)
        if (t.name.empty() || name.empty() || name == t.name)
          t.changes->fetch_add(1, std::memory_order_release);
      if (event->mask & IN_IGNORED) queue.watches.erase(it);  // the kernel ended the watch
    }
  }
  queue.reading.store(false, std::memory_order_seq_cst);
}

}  // namespace quilt::serve
