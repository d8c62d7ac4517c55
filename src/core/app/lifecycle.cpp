#include "app/lifecycle.hpp"

#include "tray/tray.hpp"

namespace corvanta {

void show_main_window(Desktop& desktop) {
  if (!desktop.has_main_window()) return;
  (void)desktop.show_window();
  (void)desktop.unminimize_window();
  (void)desktop.focus_window();
}

bool on_close_request(Desktop& desktop) {
  if (desktop.has_status_host()) {
    (void)desktop.hide_window();
  } else {
    (void)desktop.minimize_window();
  }
  return true;
}

void on_status_host_changed(Desktop& desktop, bool present) {
  if (present || !desktop.has_main_window() || desktop.window_state().shown) return;
  (void)desktop.minimize_window();
  (void)desktop.show_window();
}

void on_reopen(Desktop& desktop) {
  show_main_window(desktop);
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
