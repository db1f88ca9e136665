// A source's state that is replaced now and then (an index, an archive read
// anew) and read on every request. Each thread holds the states it last saw
// under counts of its own: while nothing is replaced a request writes
// nothing that other threads read, so the server's threads don't pass one
// cache line between them on every tile.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quilt::serve {

// Moves on whenever any held state is stored or ends: each thread then lets
// go of all it holds at its next load, and asks afresh.
inline std::atomic<std::uint64_t> held_epoch{1};

template <typename T>
class HeldState {
 public:
  HeldState() = default;
  HeldState(const HeldState&) = delete;
  HeldState& operator=(const HeldState&) = delete;
  ~HeldState() { held_epoch.fetch_add(1, std::memory_order_release); }

  void Store(std::shared_ptr<const T> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
    held_epoch.fetch_add(1, std::memory_order_release);
  }

  // The state now. What a thread holds of a state replaced or ended since
  // goes at the thread's next load of any held state (or as it ends).
  std::shared_ptr<const T> Load() const {
    struct Seen {
      const HeldState* owner = nullptr;
      std::shared_ptr<const std::shared_ptr<const T>> box;
    };
    struct Held {
      std::uint64_t epoch = 0;
      std::array<Seen, 4> seen;
      std::size_t next = 0;
    };
    thread_local Held held;
    const std::uint64_t epoch = held_epoch.load(std::memory_order_acquire);
    if (held.epoch != epoch) {
      held = Held{};
      held.epoch = epoch;
    }
    for (const Seen& s : held.seen)
      if (s.owner == this) return std::shared_ptr<const T>(s.box, s.box->get());
    Seen& slot = held.seen[held.next++ % held.seen.size()];
    std::lock_guard lock(mutex_);
    slot.owner = this;
    slot.box = std::make_shared<const std::shared_ptr<const T>>(state_);
    return std::shared_ptr<const T>(slot.box, slot.box->get());
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> state_;  // under mutex_
};

}  // namespace quilt::serve
