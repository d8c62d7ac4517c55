#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace corvanta {

// Runs tasks on threads that are added on demand, one per running task, up to a cap; further
// tasks wait in a queue. Idle threads are reused. Threads are detached so that quitting the
// application never waits for a slow daemon call still in flight.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = 256);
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
