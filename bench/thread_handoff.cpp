// What a worker-pool command pays over a main-thread one, without WebKit: the hand-off to a
// worker and the wake-up of the GLib main loop that takes the reply back. Each call starts after
// a pause long enough for both threads to fall asleep, as between a page's calls, so each
// hand-off is a wake-up of a sleeping thread (on a virtual machine, often of an idle vCPU).
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bridge/worker_pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  GMainLoop* loop = nullptr;
  corvanta::WorkerPool* pool = nullptr;
  bool through_worker = false;
  int left = 0;
  Clock::time_point start;
  std::vector<double> micros;
};

void finish(Run* run) {
  run->micros.push_back(
      std::chrono::duration<double, std::micro>(Clock::now() - run->start).count());
  if (--run->left == 0) g_main_loop_quit(run->loop);
}

gboolean on_reply(gpointer data) {
  finish(static_cast<Run*>(data));
  return G_SOURCE_REMOVE;
}

gboolean on_tick(gpointer data) {
  auto* run = static_cast<Run*>(data);
  run->start = Clock::now();
  if (run->through_worker) {
    // The bridge's path: the body runs on a worker, the reply is queued to the main loop.
    run->pool->submit([run] { g_idle_add_full(G_PRIORITY_DEFAULT, on_reply, run, nullptr); });
  } else {
    g_idle_add_full(G_PRIORITY_DEFAULT, on_reply, run, nullptr);
  }
  return run->left > 1 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void measure(const char* what, corvanta::WorkerPool& pool, bool through_worker, int calls) {
  Run run{g_main_loop_new(nullptr, FALSE), &pool, through_worker, calls, {}, {}};
  g_timeout_add(2, on_tick, &run);
  g_main_loop_run(run.loop);
  g_main_loop_unref(run.loop);
  double mean = 0;
  for (double v : run.micros) mean += v / static_cast<double>(run.micros.size());
  std::printf("%-46s mean %7.1f us   median %7.1f us   p99 %7.1f us   (%d calls)\n", what, mean,
              percentile(run.micros, 0.5), percentile(run.micros, 0.99), calls);
}

}  // namespace

int main() {
  corvanta::WorkerPool pool;
  for (int round = 0; round < 3; ++round) {
    measure("main loop only (queued to itself)", pool, false, 2000);
    measure("worker hand-off and main-loop wake-up", pool, true, 2000);
  }
}
