// A source's state that is replaced now and then (an index, an archive read
// anew) and read on every request. Each thread holds the state it last saw
// under a count of its own: while the state is unchanged a request writes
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

// Across every held state, so that a number names one state ever.
inline std::atomic<std::uint64_t> next_held_generation{1};

template <typename T>
class HeldState {
 public:
  void Store(std::shared_ptr<const T> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
    generation_.store(next_held_generation.fetch_add(1), std::memory_order_release);
  }

  // The state now. A thread keeps what it holds of a state replaced since
  // until it next asks here (or ends).
  std::shared_ptr<const T> Load() const {
    struct Seen {
      const void* owner = nullptr;
      std::uint64_t generation = 0;
      std::shared_ptr<const std::shared_ptr<const T>> box;
    };
    thread_local std::array<Seen, 4> seen;
    thread_local std::size_t next = 0;
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    Seen* slot = nullptr;
    for (Seen& s : seen) {
      if (s.generation == generation) return std::shared_ptr<const T>(s.box, s.box->get());
      if (s.owner == this) slot = &s;
    }
    // The state this one replaced is let go here, not left in another slot.
    if (slot == nullptr) slot = &seen[next++ % seen.size()];
    std::lock_guard lock(mutex_);
    slot->owner = this;
    slot->box = std::make_shared<const std::shared_ptr<const T>>(state_);
    slot->generation = generation_.load(std::memory_order_relaxed);
    return std::shared_ptr<const T>(slot->box, slot->box->get());
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> state_;  // under mutex_
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace quilt::serve
