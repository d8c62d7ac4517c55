#include "bridge/worker_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace corvanta {

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads = 0;
  std::size_t keep_threads = 0;
  std::chrono::milliseconds idle_limit{0};
  bool stopping = false;
};

namespace {

void worker_loop(std::shared_ptr<WorkerPool::State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    auto ready = [&] { return state->stopping || !state->queue.empty(); };
    // Within the floor no thread can leave, so it sleeps until there is work: an idle panel's
    // kept threads would otherwise wake every idle_limit for nothing.
    bool woken = true;
    if (state->threads > state->keep_threads) {
      woken = state->wake.wait_for(lock, state->idle_limit, ready);
    } else {
      state->wake.wait(lock, ready);
    }
    --state->idle;
    // A burst is over: threads beyond the floor leave once they have idled long enough.
    if (!woken && state->threads > state->keep_threads) break;
    if (!woken) continue;
    if (state->queue.empty()) break;  // stopping and nothing left to do
    auto task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; a stray exception must not end the worker.
    }
    lock.lock();
  }
  --state->threads;
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads, std::size_t keep_threads,
                       std::chrono::milliseconds idle_limit)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->keep_threads = keep_threads;
  state_->idle_limit = idle_limit;
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
}

void WorkerPool::submit(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(task));
  // Tasks already queued but not yet picked up will take idle threads first.
  if (state_->idle < state_->queue.size() && state_->threads < state_->max_threads) {
    ++state_->threads;
    std::thread(worker_loop, state_).detach();
  } else {
    state_->wake.notify_one();
  }
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

}  // namespace corvanta
