/*
 * Runs queued jobs on a fixed set of threads that sleep until there is work or a stop. Submit,
 * Stop and the thread loop meet in one State under one mutex, and each thread holds its own share
 * of it, so a thread that Stop leaves behind can still finish after the pool is gone. Once
 * stopping is set it stays set, and no further job is accepted.
 */
#include "serve/slow_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace quilt::serve {

struct SlowPool::State {
  std::mutex mutex;
  std::condition_variable work;   // a job queued, or stopping
  std::condition_variable ended;  // a thread ended
  std::deque<std::function<void()>> jobs;
  size_t limit = 0;
  int alive = 0;  // threads not yet ended
  bool stopping = false;

  static void Run(const std::shared_ptr<State>& state) {
    State& s = *state;
    std::unique_lock lock(s.mutex);
    for (;;) {
      s.work.wait(lock, [&] { return s.stopping || !s.jobs.empty(); });
      if (s.stopping) break;
      std::function<void()> job = std::move(s.jobs.front());
      s.jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
    }
    --s.alive;
    s.ended.notify_all();
  }
};

SlowPool::SlowPool(int threads, size_t queue_limit) : state_(std::make_shared<State>()) {
  state_->limit = queue_limit;
  // Set before the first thread starts, so Stop counts threads that have yet to run.
  state_->alive = threads < 1 ? 1 : threads;
  for (int i = 0; i < state_->alive; ++i)
    threads_.emplace_back([state = state_] { State::Run(state); });
}

SlowPool::~SlowPool() { Stop(std::chrono::steady_clock::now()); }

bool SlowPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping || state_->jobs.size() >= state_->limit) return false;
    state_->jobs.push_back(std::move(job));
  }
  state_->work.notify_one();
  return true;
}

void SlowPool::Stop(std::chrono::steady_clock::time_point deadline) {
  // Declared outside the locked block so that the dropped jobs are destroyed without the mutex
  // held: what a job owns may run code of its own on destruction.
  std::deque<std::function<void()>> dropped;
  bool ended = false;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->jobs);
    state_->work.notify_all();
    ended = state_->ended.wait_until(lock, deadline, [&] { return state_->alive == 0; });
  }
  for (std::thread& thread : threads_) {
    if (!thread.joinable()) continue;
    // With alive at 0 a join returns promptly; otherwise it could wait far past the deadline.
    if (ended) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  threads_.clear();
}

}  // namespace quilt::serve
