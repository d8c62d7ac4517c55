/*
 * Builds the table that maps command names to code. The daemon's commands are generated from their
 * own list, the others are written out by hand, and both end up in one table. The small functions
 * above the table adapt feature code to a command body: they take decoded arguments, the desktop
 * and the status item from the call context and turn the outcome into a result or an error text.
 * Argument keys read in a body must match those declared in its table entry.
 */
#include "app/commands.hpp"

#include <algorithm>
#include <iterator>

#include "app/notifications.hpp"
#include "bridge/desktop.hpp"
#include "daemon/account_check.hpp"
#include "daemon/commands.hpp"
#include "daemon/service_state.hpp"
#include "installer/installer.hpp"
#include "manager/runner.hpp"
#include "settings/app_settings.hpp"
#include "tray/tray.hpp"

// Every command the page can call: its name, its arguments in decoding order, where it runs,
// whether it needs the status item, and its body. Bodies live in the feature folders.
namespace corvanta {

namespace {

// The returned body keeps the pointer, not a copy of the text, so the argument must outlive the
// table; the string literals passed below do.
CommandBody console(const char* subcommand) {
  return
      [subcommand](CallContext& call) { return manager::run_manager(call.desktop, {subcommand}); };
}

CommandResult set_telemetry(CallContext& call) {
  // With enabled true the manager is run with the two arguments "telemetry" and "on".
  return manager::run_manager(call.desktop,
                              {"telemetry", call.args.boolean("enabled") ? "on" : "off"});
}

CommandResult install_daemon(CallContext& call) {
  auto folder = call.desktop.resource_dir();
  // Without a resource folder the installer is not started, and the lookup's error becomes the
  // command's.
  if (!folder) return fail(folder.error());
  return installer::install_daemon(*folder, installer::platform_admin_runner());
}

CommandResult update_tray_command(CallContext& call) {
  const Args& args = call.args;
  // The status item is dereferenced without a check here, which is why the table entry sets
  // needs_tray.
  auto done = update_tray(*call.tray, args.text("state"), args.text("statusText"),
                          args.boolean("connected"), args.boolean("daemonOk"));
  if (!done) return fail(done.error());
  return Json(nullptr);
}

CommandResult app_settings_set(CallContext& call) {
  settings::SettingsChange change;
  // Slot i of the change belongs to kPreferences[i], so both must keep the same order and length.
  for (std::size_t i = 0; i < kPreferences.size(); ++i) {
    change[i] = call.args.optional_bool(std::string(kPreferences[i].key));
  }
  // Settings code reaches the status item only through this callback, which dereferences
  // call.tray; the entry therefore needs needs_tray too.
  return settings::change_settings(
      change, [&call](bool visible) { return set_tray_visible(*call.tray, visible); });
}

// Every preference, each optional.
std::vector<ArgDef> preference_arguments() {
  std::vector<ArgDef> args;
  // The keys come from the same list that app_settings_set reads, so the accepted arguments and
  // the ones looked up cannot drift apart.
  for (const Preference& entry : kPreferences) {
    args.push_back({std::string(entry.key), ArgType::OptionalBool});
  }
  return args;
}

CommandResult notify_desktop_command(CallContext& call) {
  return notify_desktop(call.desktop, call.args.text("kind"), call.args.text("detail"));
}

}  // namespace

CommandTable command_table(const CommandSetup& setup) {
  using enum ArgType;
  using enum RunMode;
  std::vector<Command> commands;
  // Name, arguments and body all derive from the daemon's list, so a command added there appears
  // here without an edit. The mode is left at Command's default.
  for (const daemon::DaemonCommand& entry : daemon::kCommands) {
    commands.push_back({.name = std::string(entry.name),
                        .args = daemon::arguments_for(entry.request->body),
                        .body = daemon::request_body(*entry.request, setup.daemon)});
  }
  // Fields an entry leaves out keep Command's defaults. Those it names must follow the order in
  // which Command declares them, as designated initializers require.
  std::vector<Command> others{
      {.name = "tidedeck_start", .body = console("start")},
      {.name = "tidedeck_stop", .body = console("stop")},
      {.name = "tidedeck_status", .body = console("status")},
      {.name = "tidedeck_config", .body = console("config")},
      {.name = "tidedeck_scan", .body = console("scan")},
      {.name = "set_telemetry", .args = {{"enabled", Bool}}, .body = set_telemetry},
      {.name = "open_fda_settings",
       .body = [](CallContext&) { return installer::open_fda_settings(); }},
      {.name = "install_daemon", .body = install_daemon},
      {.name = "background_service_state", .body = daemon::service_state_body(setup.daemon)},
      {.name = "account_service_check",
       .args = {{"url", Text}},
       .body =
           [](CallContext& call) { return daemon::check_account_service(call.args.text("url")); }},
      {.name = "update_tray",
       .args = {{"state", Text}, {"statusText", Text}, {"connected", Bool}, {"daemonOk", Bool}},
       .mode = MainThread,
       .needs_tray = true,
       .body = update_tray_command},
      {.name = "app_settings_get",
       .body = [](CallContext&) -> CommandResult { return settings::current_settings(); }},
      {.name = "app_settings_set",
       .args = preference_arguments(),
       .needs_tray = true,
       .body = app_settings_set},
      // Whether a panel shows the status dot at all (stock GNOME has none): the Settings tab
      // says so beside the dot's switch.
      {.name = "status_host",
       .mode = MainThread,
       .body = [](CallContext& call) -> CommandResult {
         return Json{{"present", call.desktop.has_status_host()}};
       }},
      // Window state and notifications belong to the main thread.
      {.name = "notify_desktop",
       .args = {{"kind", Text}, {"detail", Text}},
       .mode = MainThread,
       .body = notify_desktop_command},
  };
  std::ranges::move(others, std::back_inserter(commands));
  CommandTable table;
  for (Command& command : commands) table.add(std::move(command));
  return table;
}

}  // namespace corvanta
