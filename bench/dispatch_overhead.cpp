// What the bridge itself costs per call, without any I/O: argument decoding, a main-thread
// command, and an asynchronous command from the call to its reply on the main thread. The fake
// desktop's queue stands in for the event loop, so the platform's own cost comes on top.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"
#include "fake_desktop.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Takes its own copy, so sorting leaves the caller's samples in call order. The index is cut down
// to a whole number: for 20000 samples, p 0.5 gives 9999.5 and picks index 9999, and p 0.99 picks
// 19799. The list must not be empty, since size() - 1 would wrap around.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void report(const char* what, const std::vector<double>& micros) {
  std::printf("%-44s median %8.2f us   p99 %8.2f us   (%zu calls)\n", what, percentile(micros, 0.5),
              percentile(micros, 0.99), micros.size());
}

template <typename F>
std::vector<double> sample(int count, F&& once) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    once();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return micros;
}

}  // namespace

int main() {
  using namespace corvanta;
  const std::vector<ArgDef> mount = {
      {"name", ArgType::Text}, {"localPort", ArgType::U16}, {"externalPort", ArgType::OptionalU16}};
  CommandTable table;
  auto caller = std::this_thread::get_id();
  // Needs no atomic: it is written only when the body runs on the calling thread itself, the same
  // thread that reads it at the end.
  bool body_on_caller = false;
  table.add({"mount_like", mount, RunMode::Async, false, [&](CallContext& c) -> CommandResult {
               if (std::this_thread::get_id() == caller) body_on_caller = true;
               return Json{{"localPort", c.args.u16("localPort")}};
             }});
  table.add({"main_like", mount, RunMode::MainThread, false,
             [](CallContext&) -> CommandResult { return Json(nullptr); }});

  testing::FakeDesktop desktop;
  WorkerPool pool;
  Bridge bridge(table, desktop, pool);
  const Json arguments = Json::parse(R"({"name":"blog","localPort":4000,"externalPort":null})");
  constexpr int kCalls = 20000;

  report("decode (3 arguments)", sample(kCalls, [&] {
           auto args = decode_arguments("mount_like", mount, arguments);
           if (!args) std::abort();
         }));

  // The flag is checked straight after the call with no queue run in between, so the reply has to
  // arrive before call() returns.
  report("main-thread command, call to reply", sample(kCalls, [&] {
           bool replied = false;
           bridge.call("main_like", arguments, [&](CommandResult) { replied = true; });
           if (!replied) std::abort();
         }));

  // The capital M makes the name miss the registered "mount_like"; the refusal too must arrive
  // before call() returns.
  report("command not found, call to reply", sample(kCalls, [&] {
           bool replied = false;
           bridge.call("Mount_like", arguments, [&](CommandResult) { replied = true; });
           if (!replied) std::abort();
         }));

  // Filled from inside the sampled lambda below, so each entry times only the first part of that
  // same call: until call() returns, not until the reply.
  std::vector<double> returns;
  report(
      "async command, call to reply on main", sample(kCalls, [&] {
        std::optional<CommandResult> reply;
        auto start = Clock::now();
        bridge.call("mount_like", arguments, [&](CommandResult r) { reply = std::move(r); });
        returns.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // Runs the desktop's queue here until the reply lands. The callback writes to a local of
        // this turn, so the turn must not end before it; a timeout or a failed command aborts.
        if (!desktop.run_main_until([&] { return reply.has_value(); }) || !*reply) std::abort();
      }));
  report("async command, time the caller is held", returns);

  if (body_on_caller) {
    std::printf("FAIL: an asynchronous body ran on the calling thread\n");
    return 1;
  }
  std::printf("no asynchronous body ran on the calling thread\n");
  return 0;
}
