#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace corvanta {

// Runs tasks on threads that are added on demand, one per running task, up to a cap; further
// tasks wait in a queue. Idle threads are reused, and those beyond `keep_threads` end after
// `idle_limit` without work, so a burst does not leave its threads behind. Threads are detached
// so that quitting the application never waits for a slow daemon call still in flight.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = 256, std::size_t keep_threads = 4,
                      std::chrono::milliseconds idle_limit = std::chrono::seconds(10));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);

  std::size_t thread_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvanta
