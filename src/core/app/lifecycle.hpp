#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "bridge/desktop.hpp"

namespace corvanta {

// Shows, un-minimizes and focuses the window "main"; focus last, since it does nothing to a
// hidden or minimized window.
void show_main_window(Desktop& desktop);

// A request to close the window never destroys the page. With a status-notifier host showing the
// status item, the window hides. Without one it minimises where the platform can bring a
// minimised window back (X11), so the taskbar still reaches it; where it cannot (Wayland) it
// hides, the launcher brings it back, and the first time in the session a notice says so.
void on_close_request(Desktop& desktop);

// The status-notifier host came or went. When it goes while the window is hidden, nothing would
// lead back to the application: on X11 the window returns minimised, on the taskbar; on Wayland
// it stays hidden and the background notice says how to reopen it. When one comes, the dot
// leads back: a minimised window hides and the background notice is withdrawn.
void on_status_host_changed(Desktop& desktop, bool present);

// The application was launched again while running: bring the window forward.
void on_reopen(Desktop& desktop);

// A choice in the status item's menu, on the main thread: "connect" and "disconnect" show the
// window and hand the choice to the page as the tray-action event; "open" shows the window;
// "quit" ends the application. Unknown ids do nothing.
void handle_menu_choice(Desktop& desktop, const std::string& item_id);

// The notice that the application runs on with neither a window nor a status item, and how to
// open the panel. Its click opens the home tab.
DesktopNotification background_notice();

// Sends the background notice unless it was sent already in this login session. The mark is a
// file under `runtime_dir` (the user's runtime folder, emptied at logout); without one, the notice
// is sent once per process. Answers whether it was sent now.
bool note_running_in_background(Desktop& desktop,
                                const std::optional<std::filesystem::path>& runtime_dir);
// The same with the runtime folder named by XDG_RUNTIME_DIR.
bool note_running_in_background(Desktop& desktop);

}  // namespace corvanta
