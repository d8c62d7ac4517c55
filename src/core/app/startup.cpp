#include "app/startup.hpp"

#include <algorithm>

#include "settings/login_agent.hpp"
#include "tray/tray_model.hpp"

namespace corvanta {

bool has_autostart_flag(const std::vector<std::string>& args) {
  return std::ranges::find(args, std::string(kAutostartFlag)) != args.end();
}

std::expected<std::unique_ptr<TrayItems>, std::string> run_setup(
    Desktop& desktop, Bridge& bridge, const std::vector<std::string>& args) {
  desktop.set_activation_policy_regular();
  // An unwritable login agent must not keep the application from starting.
  (void)sync_autostart();
  auto items = create_tray(desktop);
  if (!items) return std::unexpected(items.error());
  // Registered before the window is shown, so the page's first update_tray finds it.
  bridge.set_tray(items->get());
  if (!has_autostart_flag(args) && desktop.has_main_window()) {
    // Start-up shows and focuses only; un-minimizing is for bringing an existing window back.
    (void)desktop.show_window();
    (void)desktop.focus_window();
  }
  return items;
}

}  // namespace corvanta
