#include "platform/faults.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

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

std::atomic<std::int64_t> g_reads{0};
std::atomic<std::int64_t> g_read_target{0};  // 0: disarmed
std::atomic<Fault> g_read_fault{Fault::kFail};

std::atomic<bool> g_recording{false};
std::mutex g_steps_mutex;
std::vector<Step> g_steps;

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A file's contents as a list of changes on top of what it held first.
struct Inode {
  std::string base;
  std::vector<const Step*> changes;  // writes and cuts, in order
  std::size_t flushed = 0;           // changes on the medium for sure
};

void Apply(std::string& contents, const Step& change) {
  const auto at = static_cast<std::size_t>(change.offset);
  if (change.kind == Step::Kind::kCut) {
    contents.resize(at, '\0');
    return;
  }
  if (contents.size() < at + change.bytes.size()) contents.resize(at + change.bytes.size(), '\0');
  contents.replace(at, change.bytes.size(), change.bytes);
}

}  // namespace

void StartRecording() {
  std::lock_guard<std::mutex> lock(g_steps_mutex);
  g_steps.clear();
  g_recording = true;
}

std::vector<Step> TakeRecording() {
  std::lock_guard<std::mutex> lock(g_steps_mutex);
  g_recording = false;
  return std::exchange(g_steps, {});
}

std::vector<Files> PowerLossStates(const Files& before, std::span<const Step> steps,
                                   std::size_t point) {
  point = std::min(point, steps.size());
  // Inodes by number; names bound to them as the process saw them (`live`)
  // and as the medium holds them for sure (`durable`).
  std::vector<Inode> inodes;
  std::map<std::string, std::size_t> live, durable;
  for (const auto& [path, contents] : before) {
    live[path] = durable[path] = inodes.size();
    inodes.push_back(Inode{contents, {}, 0});
  }
  // Creations and removals not yet flushed, in order, by folder.
  std::vector<const Step*> pending;
  for (std::size_t i = 0; i < point; ++i) {
    const Step& step = steps[i];
    switch (step.kind) {
      case Step::Kind::kCreate:
        live[step.path] = inodes.size();
        inodes.push_back(Inode{});
        pending.push_back(&step);
        break;
      case Step::Kind::kRemove:
        live.erase(step.path);
        pending.push_back(&step);
        break;
      case Step::Kind::kWrite:
      case Step::Kind::kCut:
        if (const auto it = live.find(step.path); it != live.end()) {
          inodes[it->second].changes.push_back(&step);
        }
        break;
      case Step::Kind::kFlush:
        if (const auto it = live.find(step.path); it != live.end()) {
          inodes[it->second].flushed = inodes[it->second].changes.size();
        }
        break;
      case Step::Kind::kFlushFolder: {
        std::vector<const Step*> rest;
        for (const Step* change : pending) {
          if (FolderOf(change->path) != step.path) {
            rest.push_back(change);
          } else if (change->kind == Step::Kind::kRemove) {
            durable.erase(change->path);
          } else {
            durable[change->path] = live.at(change->path);
          }
        }
        pending = std::move(rest);
        break;
      }
    }
  }
  // The names with every pending creation and removal, as the process left them.
  std::map<std::string, std::size_t> all = durable;
  for (const Step* change : pending) {
    if (change->kind == Step::Kind::kRemove) {
      all.erase(change->path);
    } else if (const auto it = live.find(change->path); it != live.end()) {
      all[change->path] = it->second;
    }
  }
  // One inode's contents: its flushed changes, then those of the later ones
  // that `keep` takes (by their place among the later ones).
  const auto contents = [&](std::size_t inode, const std::function<bool(std::size_t)>& keep) {
    const Inode& node = inodes[inode];
    std::string bytes = node.base;
    for (std::size_t c = 0; c < node.changes.size(); ++c) {
      if (c < node.flushed || keep(c - node.flushed)) Apply(bytes, *node.changes[c]);
    }
    return bytes;
  };
  const auto none = [](std::size_t) { return false; };
  std::vector<Files> states;
  for (const auto* names : {&durable, &all}) {
    if (names == &all && pending.empty()) break;
    // Every file without its later changes, but `inode` as `keep` says.
    const auto state = [&](std::size_t inode, const std::function<bool(std::size_t)>& keep) {
      Files files;
      for (const auto& [path, node] : *names)
        files[path] = contents(node, node == inode ? keep : none);
      return files;
    };
    states.push_back(state(inodes.size(), none));
    for (const auto& [path, node] : *names) {
      const std::size_t later = inodes[node].changes.size() - inodes[node].flushed;
      for (std::size_t j = 0; j < later; ++j) {
        states.push_back(state(node, [j](std::size_t c) { return c == j; }));
        if (later > 1) states.push_back(state(node, [j](std::size_t c) { return c != j; }));
      }
      if (later > 1) states.push_back(state(node, [](std::size_t) { return true; }));
    }
  }
  return states;
}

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
  g_read_target = 0;
  g_reads = 0;
}

std::int64_t Count() { return g_count.load(std::memory_order_relaxed); }

void ArmRead(std::int64_t n, Fault fault) {
  g_read_target = 0;
  g_read_fault = fault;
  g_reads = 0;
  g_read_target = n;
}

std::int64_t ReadCount() { return g_reads.load(std::memory_order_relaxed); }

namespace detail {

ReadVerdict AdmitRead(std::size_t& n) {
  const std::int64_t seen = g_reads.fetch_add(1, std::memory_order_relaxed) + 1;
  if (seen != g_read_target.load(std::memory_order_relaxed)) return ReadVerdict::kGo;
  g_read_target = 0;
  if (g_read_fault.load(std::memory_order_relaxed) != Fault::kShort) {
    errno = EIO;
    return ReadVerdict::kFail;
  }
  n /= 2;
  return ReadVerdict::kEndAfter;
}

bool Recording() { return g_recording.load(std::memory_order_relaxed); }

void Record(Step step) {
  std::lock_guard<std::mutex> lock(g_steps_mutex);
  if (g_recording) g_steps.push_back(std::move(step));
}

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
