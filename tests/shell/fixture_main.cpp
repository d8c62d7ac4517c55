// The application with a small fixture page and a few extra commands, for the shell tests and
// benchmarks. Everything else (shell, bridge, start-up, status item) is the real program.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "app/commands.hpp"
#include "bridge/desktop.hpp"
#include "product.hpp"
#include "run.hpp"

namespace corvanta {
std::span<const EmbeddedFile> fixture_page_files();
}

namespace {

using corvanta::ArgType;
using corvanta::CallContext;
using corvanta::Command;
using corvanta::CommandResult;
using corvanta::Json;
using corvanta::RunMode;

void add_fixture_commands(corvanta::CommandTable& table) {
  // Answers its argument from the worker pool: a round trip with no I/O.
  table.add(Command{.name = "fixture_echo",
                    .args = {{"text", ArgType::Text}},
                    .mode = RunMode::Async,
                    .body = [](CallContext& c) -> CommandResult {
                      return Json{{"echo", c.args.text("text")}};
                    }});
  table.add(Command{.name = "fixture_main_echo",
                    .args = {{"text", ArgType::Text}},
                    .mode = RunMode::MainThread,
                    .body = [](CallContext& c) -> CommandResult {
                      return Json{{"echo", c.args.text("text")}};
                    }});
  table.add(Command{.name = "fixture_fail",
                    .args = {},
                    .mode = RunMode::Async,
                    .body = [](CallContext&) -> CommandResult {
                      return corvanta::fail("失败（测试）：故意的");
                    }});
  // Holds a worker for a while, like a daemon call.
  table.add(Command{.name = "fixture_slow",
                    .args = {{"ms", ArgType::U16}},
                    .mode = RunMode::Async,
                    .body = [](CallContext& c) -> CommandResult {
                      std::this_thread::sleep_for(std::chrono::milliseconds(c.args.u16("ms")));
                      return Json(true);
                    }});
  // Lets the tests make sure no program outlives them.
  table.add(Command{.name = "fixture_pid",
                    .args = {},
                    .mode = RunMode::MainThread,
                    .body = [](CallContext&) -> CommandResult { return Json(getpid()); }});
  table.add(Command{.name = "fixture_emit",
                    .args = {{"payload", ArgType::Text}},
                    .mode = RunMode::MainThread,
                    .body = [](CallContext& c) -> CommandResult {
                      c.desktop.emit_event("tray-action", c.args.text("payload"));
                      return Json(true);
                    }});
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  corvanta::CommandTable table = corvanta::command_table();
  add_fixture_commands(table);
  // The tests point the page's policy at their own loopback servers.
  const char* account_url = std::getenv("CORVANTA_FIXTURE_ACCOUNT_URL");
  const char* app_id = std::getenv("CORVANTA_FIXTURE_APP_ID");
  corvanta::RunOptions options{std::move(table), corvanta::fixture_page_files(),
                               account_url != nullptr
                                   ? std::string(account_url)
                                   : std::string(corvanta::product::kDevelopmentAccountUrl),
                               app_id != nullptr ? app_id : "com.corvanta.app.fixture",
                               std::vector<std::string>(argv + 1, argv + argc)};
  // The reopen tests drive a unique instance and launch the program a second time.
  if (std::getenv("CORVANTA_FIXTURE_UNIQUE") != nullptr) options.unique = true;
  corvanta::run(std::move(options));
}
