// 50 overlapping daemon calls against a daemon that takes its time over each: every call is
// answered exactly once, they run side by side (the whole takes about one answer's delay, not
// fifty), and the calling thread is never held while they wait.
#include <httplib.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "bridge/bridge.hpp"
#include "daemon/commands.hpp"
#include "fake_desktop.hpp"
#include "product.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kCalls = 50;
constexpr auto kDaemonDelay = 500ms;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main() {
  using namespace corvanta;
  std::string pattern = (fs::temp_directory_path() / "corvanta-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  fs::path home = pattern;
  fs::create_directories(home / ".corvanta");
  std::ofstream(home / product::kUserTokenFile) << "bench-token\n";
  fs::permissions(home / product::kUserTokenFile, fs::perms::owner_read | fs::perms::owner_write);
  ::setenv("HOME", home.c_str(), 1);

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kCalls + 8); };
  std::atomic<int> served{0}, in_flight{0}, most_in_flight{0};
  server.Get("/status", [&](const httplib::Request&, httplib::Response& response) {
    int now = ++in_flight;
    int seen = most_in_flight.load();
    while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(kDaemonDelay);
    --in_flight;
    ++served;
    response.set_content(R"({"version":"bench"})", "application/json");
  });
  int listening = -1;
  server.set_socket_options([&](socket_t sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  int port = server.bind_to_any_port("127.0.0.1");
  // The packaged library listens with a backlog of 5 (a macro here cannot change the compiled
  // call), so most of the fifty connects would wait for a SYN retry of one to several seconds.
  if (port < 0 || ::listen(listening, kCalls + 8) != 0) return 1;
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  CommandTable table = command_table(
      {.daemon = {"http://127.0.0.1:" + std::to_string(port), home / "no-production-token"}});
  testing::FakeDesktop desktop;
  WorkerPool pool;
  Bridge bridge(table, desktop, pool);

  std::vector<int> replies(kCalls, 0);
  std::vector<bool> succeeded(kCalls, false);
  std::vector<double> held;
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto before = Clock::now();
    bridge.call("daemon_status", Json::object(), [&, i](CommandResult r) {
      ++replies[i];
      succeeded[i] = r.has_value();
    });
    held.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
  }
  auto all_answered = [&] { return std::ranges::all_of(replies, [](int n) { return n > 0; }); };
  bool done = desktop.run_main_until(all_answered, 30000);
  double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  desktop.run_main_until([] { return false; }, 200);  // catch any second reply

  server.stop();
  listener.join();
  fs::remove_all(home);

  int once = static_cast<int>(std::ranges::count(replies, 1));
  int ok = static_cast<int>(std::ranges::count(succeeded, true));
  std::printf("%d overlapping daemon_status calls, daemon delay %lld ms each\n", kCalls,
              static_cast<long long>(kDaemonDelay.count()));
  std::printf("caller held per call: median %.1f us, p99 %.1f us, max %.1f us\n",
              percentile(held, 0.5), percentile(held, 0.99), percentile(held, 1.0));
  std::printf("all answered after %.0f ms (serial would take %lld ms)\n", wall_ms,
              static_cast<long long>(kCalls * kDaemonDelay.count()));
  std::printf(
      "answered exactly once: %d/%d, successful: %d/%d, daemon served %d, at most %d at once\n",
      once, kCalls, ok, kCalls, served.load(), most_in_flight.load());
  // Side by side, not one after another: most calls were at the daemon together.
  bool pass = done && once == kCalls && ok == kCalls && most_in_flight.load() >= kCalls / 2 &&
              wall_ms < kCalls * kDaemonDelay.count() / 4;
  std::printf("%s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
