#include "app/lifecycle.hpp"
#include "tray/tray_model.hpp"

namespace corvanta {

std::vector<MenuEntry> tray_menu() {
  return {
      {kStatusItem, "状态：未连接", false},  // an information line, never clickable
      {"", "", true},
      {kConnectItem, "连接", true},
      {kDisconnectItem, "断开", false},
      {"", "", true},
      {kOpenItem, "打开主面板", true},
      {kQuitItem, "退出", true},
  };
}

void handle_menu_choice(Desktop& desktop, const std::string& item_id) {
  if (item_id == kConnectItem || item_id == kDisconnectItem) {
    // The page runs the flow itself; it must be visible before the flow starts.
    show_main_window(desktop);
    if (desktop.has_main_window()) desktop.emit_event(kTrayActionEvent, Json(item_id));
  } else if (item_id == kOpenItem) {
    show_main_window(desktop);
  } else if (item_id == kQuitItem) {
    desktop.exit(0);
  }
}

}  // namespace corvanta
