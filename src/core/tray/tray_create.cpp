/*
 * Creates the status item with its menu handler, applies the stored visibility and hands the item
 * over in a TrayItems record.
 */
#include "settings/user_config.hpp"
#include "tray/tray_model.hpp"

namespace corvanta {

std::expected<std::unique_ptr<TrayItems>, std::string> create_tray(Desktop& desktop) {
  // The handler keeps a reference to desktop, which must therefore outlive the item.
  auto tray = desktop.create_status_item(
      kTrayId, tray_menu(), dot_icon("offline"),
      [&desktop](const std::string& item_id) { handle_menu_choice(desktop, item_id); });
  if (!tray) return std::unexpected(tray.error());
  if (!app_setting_bool("trayVisible")) (void)(*tray)->set_visible(false);
  auto items = std::make_unique<TrayItems>();
  items->tray = std::move(*tray);
  return items;
}

}  // namespace corvanta
