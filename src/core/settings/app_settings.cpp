#include "settings/app_settings.hpp"

#include "settings/login_agent.hpp"
#include "settings/user_config.hpp"

namespace corvanta::settings {

Json current_settings() {
  // Each preference is read afresh, as the file may change between the reads.
  return Json{{"autoOpenConsole", app_setting_bool("autoOpenConsole")},
              {"autostart", app_setting_bool("autostart")},
              {"trayVisible", app_setting_bool("trayVisible")}};
}

CommandResult change_settings(const SettingsChange& change, const TrayVisibility& show_tray) {
  if (change.autostart) {
    if (auto written = write_app_setting("autostart", *change.autostart); !written) {
      return fail(written.error());
    }
    if (auto synced = sync_autostart(); !synced) return fail(synced.error());
  }
  if (change.tray_visible) {
    if (auto written = write_app_setting("trayVisible", *change.tray_visible); !written) {
      return fail(written.error());
    }
    if (auto shown = show_tray(*change.tray_visible); !shown) return fail(shown.error());
  }
  if (change.auto_open_console) {
    if (auto written = write_app_setting("autoOpenConsole", *change.auto_open_console); !written) {
      return fail(written.error());
    }
  }
  return current_settings();
}

}  // namespace corvanta::settings
