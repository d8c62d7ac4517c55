#include "app/startup.hpp"

#include <algorithm>

#include "app/lifecycle.hpp"
#include "settings/login_agent.hpp"
#include "settings/user_config.hpp"

namespace corvanta {

bool has_autostart_flag(const std::vector<std::string>& args) {
  return std::ranges::find(args, std::string(kAutostartFlag)) != args.end();
}

bool has_service_flag(const std::vector<std::string>& args) {
  return std::ranges::find(args, std::string(kServiceFlag)) != args.end();
}

std::expected<std::unique_ptr<TrayItems>, std::string> create_status_tray(Desktop& desktop) {
  auto items = create_tray(
      desktop, [&desktop](const std::string& item_id) { handle_menu_choice(desktop, item_id); });
  if (!items) return items;
  // A refused hide is cosmetic: the dot stays, the application still starts.
  if (!preference_value(preference("trayVisible"))) (void)set_tray_visible(**items, false);
  return items;
}

std::expected<std::unique_ptr<TrayItems>, std::string> run_setup(
    Desktop& desktop, Bridge& bridge, const std::vector<std::string>& args) {
  desktop.set_activation_policy_regular();
  // An unwritable login agent must not keep the application from starting.
  (void)sync_autostart();
  auto items = create_status_tray(desktop);
  if (!items) return std::unexpected(items.error());
  // Registered before the window is shown, so the page's first update_tray finds it.
  bridge.set_tray(items->get());
  if (!desktop.has_main_window()) return items;
  if (has_service_flag(args)) {
    // Started by the session bus for a call (open, a notification's click, quit) that decides
    // itself whether the window shows.
  } else if (!has_autostart_flag(args)) {
    // Start-up shows and focuses only; un-minimizing is for bringing an existing window back.
    desktop.show_window();
    desktop.focus_window();
  } else if (desktop.has_status_host()) {
    // Hidden: the status item leads to the window.
  } else if (desktop.reports_minimized()) {
    // Hidden, the window would be out of reach without a status item: it waits on the taskbar.
    desktop.minimize_window();
    desktop.show_window();
  } else {
    // A window cannot start minimised here: none shows, and a notice says how to open it.
    note_running_in_background(desktop);
  }
  return items;
}

}  // namespace corvanta
