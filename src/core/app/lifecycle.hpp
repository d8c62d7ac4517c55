#pragma once

#include <string>

#include "bridge/desktop.hpp"

namespace corvanta {

// Shows, un-minimizes and focuses the window "main"; focus last, since it does nothing to a
// hidden or minimized window. Refusals are ignored and the remaining steps still run.
void show_main_window(Desktop& desktop);

// A request to close a window hides it instead, or, while no status-notifier host shows the
// status item, minimises it so the taskbar still reaches it. Always answers true: the close is
// cancelled, even when that failed, so the page is never destroyed.
bool on_close_request(Desktop& desktop);

// The status-notifier host came or went. When it goes while the window is hidden, nothing would
// lead back to the application: the window returns minimised, on the taskbar.
void on_status_host_changed(Desktop& desktop, bool present);

// The application was launched again while running: bring the window forward.
void on_reopen(Desktop& desktop);

// A choice in the status item's menu, on the main thread: "connect" and "disconnect" show the
// window and hand the choice to the page as the tray-action event; "open" shows the window;
// "quit" ends the application. Unknown ids do nothing.
void handle_menu_choice(Desktop& desktop, const std::string& item_id);

}  // namespace corvanta
