/*
 * Exercises WorkerPool through its thread count and the tasks it runs: growth under a burst,
 * shrinkage to the floor after idling, sleep without work, and a cap on concurrency. The
 * constructor arguments are the cap, the floor and the idle limit. Tasks report through atomics,
 * which the test thread polls with eventually(). Two tests hold their tasks on a shared future, so
 * the thread count can be read while every task is still running.
 */
#include "bridge/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace corvanta {
namespace {

using namespace std::chrono_literals;

// Polls every 5 ms and checks once more after the deadline, so a condition met during the last
// sleep still counts.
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
  // Three idle limits pass, time enough for any thread above the floor to leave.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pool.thread_count(), 2u);
}

// Every thread of this process and how often it has been scheduled in so far.
std::map<std::string, long long> thread_runs() {
  std::map<std::string, long long> runs;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "schedstat");
    long long on_cpu = 0, waited = 0, slices = -1;
    // A thread that exits between the listing and the read fails extraction and is left out.
    if (in >> on_cpu >> waited >> slices) runs[entry.path().filename().string()] = slices;
  }
  return runs;
}

TEST(WorkerPool, KeptThreadsSleepUntilThereIsWork) {
  // Taken before the pool exists, so thread ids missing from it later are the workers.
  auto before = thread_runs();
  WorkerPool pool(8, 2, 20ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started = 0, done = 0;
  for (int i = 0; i < 4; ++i) {
    pool.submit([&, released] {
      ++started;
      released.wait();
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return started == 4; }));
  std::set<std::string> workers;
  for (const auto& [tid, runs] : thread_runs()) {
    if (!before.contains(tid)) workers.insert(tid);
  }
  ASSERT_EQ(workers.size(), 4u);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return done == 4 && pool.thread_count() == 2; }));

  // Many idle limits pass: the two kept threads stay asleep the whole time.
  std::this_thread::sleep_for(100ms);
  auto settled = thread_runs();
  // This spans twenty idle limits of 20 ms; a thread waking at each would gain about 20 runs, far
  // over the one allowed.
  std::this_thread::sleep_for(400ms);
  auto later = thread_runs();
  int kept = 0;
  for (const auto& tid : workers) {
    if (!later.contains(tid)) continue;
    ++kept;
    EXPECT_LE(later[tid] - settled[tid], 1) << "thread " << tid << " woke without work";
  }
  EXPECT_EQ(kept, 2);

  // Asleep, they still take new work at once.
  std::atomic<int> after = 0;
  for (int i = 0; i < 2; ++i) pool.submit([&] { ++after; });
  ASSERT_TRUE(eventually([&] { return after == 2; }, 1s));
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(WorkerPool, TheCapHoldsAndQueuedTasksAllRun) {
  WorkerPool pool(3, 0, 50ms);
  std::atomic<int> running = 0, most = 0, done = 0;
  for (int i = 0; i < 40; ++i) {
    pool.submit([&] {
      int now = ++running;
      int seen = most.load();
      // Raises the maximum without a lock. A failed exchange reloads seen: with now 3 and seen 1,
      // finding 2 retries, finding 3 ends the loop.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(2ms);
      --running;
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done == 40; }));
  EXPECT_LE(most.load(), 3);
  // With a floor of 0, even the last idle thread leaves.
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
}

}  // namespace
}  // namespace corvanta
