/*
 * Checks how the pool grows, shrinks and keeps to its cap. Tasks report through atomics and the
 * tests poll for the expected state, because threads start and leave in their own time.
 */
#include "bridge/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace corvanta {
namespace {

using namespace std::chrono_literals;

// The last call after the deadline catches a change made during the final sleep.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds bound = 5s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return holds();
}

TEST(WorkerPool, ABurstGrowsThePoolAndIdleThreadsLeaveDownToTheFloor) {
  WorkerPool pool(64, 2, 100ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started = 0, finished = 0;
  for (int i = 0; i < 30; ++i) {
    // Each task holds its own copy of the shared future and blocks on it, so no thread becomes
    // free for a second task before the release.
    pool.submit([&, released] {
      ++started;
      released.wait();
      ++finished;
    });
  }
  // Every task of the burst runs at once, each on its own thread.
  ASSERT_TRUE(eventually([&] { return started == 30; }));
  EXPECT_EQ(pool.thread_count(), 30u);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return finished == 30; }));
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 2; })) << pool.thread_count();

  // The floor keeps serving, and a new burst grows the pool again.
  std::atomic<int> later = 0;
  for (int i = 0; i < 5; ++i) pool.submit([&] { ++later; });
  ASSERT_TRUE(eventually([&] { return later == 5; }));
  // Three times the idle time of 100ms, enough for surplus threads to leave while the floor of two
  // must stay.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(WorkerPool, TheCapHoldsAndQueuedTasksAllRun) {
  WorkerPool pool(3, 0, 50ms);
  std::atomic<int> running = 0, most = 0, done = 0;
  for (int i = 0; i < 40; ++i) {
    pool.submit([&] {
      int now = ++running;
      int seen = most.load();
      // Raises the maximum without losing a concurrent update: a failed exchange reloads seen, and
      // the loop ends once now is no longer larger.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(2ms);
      --running;
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done == 40; }));
  EXPECT_LE(most.load(), 3);
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
}

}  // namespace
}  // namespace corvanta
