// How long update_tray holds the main thread while 50 slow commands are in flight, some of them
// taking the status item's lock the way app_settings_set does. Uses the fake desktop, so the
// figures are the core's share; the platform's own cost comes on top.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "bridge/bridge.hpp"
#include "fake_desktop.hpp"
#include "tray/tray.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kInFlight = 50;
constexpr int kSamples = 3000;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

}  // namespace

int main() {
  using namespace corvanta;
  CommandTable table = command_table();
  table.add(Command{.name = "slow",
                    .args = {},
                    .mode = RunMode::Async,
                    .needs_tray = false,
                    .body = [](CallContext&) -> CommandResult {
                      std::this_thread::sleep_for(50ms);
                      return Json::object();
                    }});
  // Every tenth command also sets the dot's visibility under the lock, as app_settings_set does.
  table.add(Command{.name = "slow_visibility",
                    .args = {},
                    .mode = RunMode::Async,
                    .needs_tray = true,
                    .body = [](CallContext& context) -> CommandResult {
                      std::this_thread::sleep_for(50ms);
                      auto done = with_tray_locked(
                          *context.tray, [](StatusItem& item) { return item.set_visible(true); });
                      if (!done) return fail(done.error());
                      return Json::object();
                    }});

  testing::FakeDesktop desktop;
  WorkerPool pool;
  Bridge bridge(table, desktop, pool);
  auto tray = create_status_tray(desktop);
  if (!tray) {
    std::fprintf(stderr, "status item: %s\n", tray.error().c_str());
    return 1;
  }
  bridge.set_tray(tray->get());

  std::atomic<int> in_flight = 0;
  bool refill = true;
  int started = 0;
  std::function<void()> start_one = [&] {
    const char* name = (started++ % 10 == 0) ? "slow_visibility" : "slow";
    ++in_flight;
    bridge.call(name, Json::object(), [&](CommandResult) {
      --in_flight;
      if (refill) start_one();  // replies arrive on the main thread; keep the count at 50
    });
  };
  for (int i = 0; i < kInFlight; ++i) start_one();

  const Json arguments = {
      {"state", "p2p"}, {"statusText", "P2P 直连"}, {"connected", true}, {"daemonOk", true}};
  std::vector<double> held_us;
  held_us.reserve(kSamples);
  int min_in_flight = kInFlight;
  for (int i = 0; i < kSamples; ++i) {
    desktop.run_pending();
    min_in_flight = std::min(min_in_flight, in_flight.load());
    const auto start = Clock::now();
    bridge.call("update_tray", arguments, [](CommandResult result) {
      if (!result) std::fprintf(stderr, "update_tray: %s\n", result.error().c_str());
    });
    held_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    std::this_thread::sleep_for(1ms);
  }
  std::printf("update_tray main-thread hold with %d slow commands in flight (%d samples)\n",
              kInFlight, kSamples);
  std::printf("  median %.1f us  p99 %.1f us  max %.1f us  (fewest in flight: %d)\n",
              percentile(held_us, 0.5), percentile(held_us, 0.99),
              *std::max_element(held_us.begin(), held_us.end()), min_in_flight);
  // Let the last replies land before the desktop and the pool go away.
  refill = false;
  if (!desktop.run_main_until([&] { return in_flight.load() == 0; }, 10000)) {
    std::fprintf(stderr, "slow commands did not finish\n");
    return 1;
  }
  return 0;
}
