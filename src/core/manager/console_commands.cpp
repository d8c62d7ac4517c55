/*
 * Adds to the command table the entries that each run one manager subcommand and return its answer
 * or failure text as it comes. They are asynchronous because run_manager waits for a child
 * process, for up to two minutes in the case of scan.
 */
#include "bridge/command_table.hpp"
#include "commands.hpp"
#include "manager/runner.hpp"

namespace corvanta {

namespace {

// The subcommand is moved into the closure, so the stored body owns its text after registration
// has returned.
Command console_command(std::string name, std::string subcommand) {
  return Command{.name = std::move(name),
                 .args = {},
                 .mode = RunMode::Async,
                 .body = [subcommand = std::move(subcommand)](CallContext& context) {
                   return manager::run_manager(context.desktop, {subcommand});
                 }};
}

}  // namespace

void register_console_commands(CommandTable& table) {
  table.add(console_command("tidedeck_start", "start"));
  table.add(console_command("tidedeck_stop", "stop"));
  table.add(console_command("tidedeck_status", "status"));
  table.add(console_command("tidedeck_config", "config"));
  table.add(console_command("tidedeck_scan", "scan"));
  table.add(
      Command{.name = "set_telemetry",
              .args = {{"enabled", ArgType::Bool}},
              .mode = RunMode::Async,
              .body = [](CallContext& context) {
                // The flag travels as a word: true runs "telemetry on", false "telemetry off".
                bool enabled = context.args.boolean("enabled");
                return manager::run_manager(context.desktop, {"telemetry", enabled ? "on" : "off"});
              }});
}

}  // namespace corvanta
