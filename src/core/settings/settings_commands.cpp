/*
 * Reads and changes the stored preferences through two commands. A change takes up to three
 * optional Booleans and handles them one at a time: the value is stored, any side effect it has is
 * applied, and only then is the next one looked at. The first failure ends the call, and whatever
 * was stored before it stays stored. A successful change answers the same object as a read, taken
 * from the file again.
 */
#include "bridge/command_table.hpp"
#include "commands.hpp"
#include "settings/login_agent.hpp"
#include "settings/user_config.hpp"
#include "tray/tray_items.hpp"

namespace corvanta {

namespace {

// Each preference is read afresh, as the file may change between the reads.
Json current_settings() {
  return Json{{"autoOpenConsole", app_setting_bool("autoOpenConsole")},
              {"autostart", app_setting_bool("autostart")},
              {"trayVisible", app_setting_bool("trayVisible")}};
}

CommandResult set_settings(CallContext& context) {
  // The test asks whether the argument was given, not whether it is true: {"autostart": false}
  // enters the branch and stores false.
  if (auto autostart = context.args.optional_bool("autostart")) {
    if (auto written = write_app_setting("autostart", *autostart); !written) {
      return fail(written.error());
    }
    // This has to follow the write, because sync_autostart() is passed no value and goes by the
    // stored preference.
    if (auto synced = sync_autostart(); !synced) return fail(synced.error());
  }
  if (auto visible = context.args.optional_bool("trayVisible")) {
    if (auto written = write_app_setting("trayVisible", *visible); !written) {
      return fail(written.error());
    }
    auto shown = with_tray_locked(*context.tray,
                                  [&](StatusItem& item) { return item.set_visible(*visible); });
    if (!shown) return fail(shown.error());
  }
  if (auto open = context.args.optional_bool("autoOpenConsole")) {
    if (auto written = write_app_setting("autoOpenConsole", *open); !written) {
      return fail(written.error());
    }
  }
  return current_settings();
}

}  // namespace

void register_settings_commands(CommandTable& table) {
  table.add(Command{.name = "app_settings_get",
                    .args = {},
                    .mode = RunMode::Async,
                    .body = [](CallContext&) -> CommandResult { return current_settings(); }});
  table.add(Command{.name = "app_settings_set",
                    .args = {{"autostart", ArgType::OptionalBool},
                             {"trayVisible", ArgType::OptionalBool},
                             {"autoOpenConsole", ArgType::OptionalBool}},
                    .mode = RunMode::Async,
                    .needs_tray = true,
                    .body = set_settings});
}

}  // namespace corvanta
