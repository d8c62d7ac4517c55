#include "app/lifecycle.hpp"

namespace corvanta {

void show_main_window(Desktop& desktop) {
  if (!desktop.has_main_window()) return;
  (void)desktop.show_window();
  (void)desktop.unminimize_window();
  (void)desktop.focus_window();
}

bool on_close_request(Desktop& desktop) {
  (void)desktop.hide_window();
  return true;
}

void on_reopen(Desktop& desktop) {
  show_main_window(desktop);
}

}  // namespace corvanta
