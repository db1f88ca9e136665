// The threads that wait on slow sources (an upstream, an injected latency,
// cutting a raster) for the server, so that its event loops never do. The
// queue is bounded: past it a request is refused at once, not held.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace quilt::serve {

class SlowPool {
 public:
  // `threads` at least 1; `queue_limit` jobs may wait for a thread.
  SlowPool(int threads, size_t queue_limit);
  ~SlowPool();
  SlowPool(const SlowPool&) = delete;
  SlowPool& operator=(const SlowPool&) = delete;

  // Queues a job (it must not throw); false when queue_limit jobs wait
  // already or the pool stopped.
  bool Submit(std::function<void()> job);
  // Drops the jobs not begun and waits until `deadline` for those running.
  // A thread still running a job then is left to end on its own: a job
  // owns what it uses, and the pool's state is shared with its threads.
  void Stop(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace quilt::serve
