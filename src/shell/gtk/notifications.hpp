#pragma once

#include <gio/gio.h>

#include <expected>
#include <functional>
#include <string>

#include "bridge/desktop.hpp"

namespace corvanta::gtk {

// The action a notification's click runs: "app.show-tab" with the tab's name.
inline constexpr const char* kShowTabAction = "show-tab";
// The label of the button that does what a click on the notification does.
inline constexpr const char* kOpenPanelLabel = "打开主面板";

// Adds the show-tab action to the application; `on_show_tab` runs on the main thread.
void add_show_tab_action(GApplication* app,
                         std::function<void(const std::string& tab)> on_show_tab);

// Adds the "quit" action, which desktops (GNOME's top bar and dash) call for their own Quit.
void add_quit_action(GApplication* app, std::function<void()> on_quit);

// GApplication's notification API: on Linux the desktop's notification service (or its own
// interface on desktops that offer one), where the user's per-application settings apply.
// Answers why not when the application is not on the bus yet.
std::expected<void, std::string> send_notification(GApplication* app,
                                                   const DesktopNotification& notification,
                                                   const std::string& icon_name);
void withdraw_notification(GApplication* app, const std::string& id);

}  // namespace corvanta::gtk
