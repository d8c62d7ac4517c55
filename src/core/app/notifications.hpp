#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "bridge/desktop.hpp"

// Desktop notifications for the moments the page reports while the user is elsewhere: a phone
// paired, the network dropped by itself or came back, the background service's installation
// ended. Each moment has a fixed notification id, so a newer one replaces the last.
namespace corvanta {

// The page event that opens a tab; its payload is the tab's name.
inline constexpr const char* kShowTabEvent = "show-tab";

// Longer details are refused; shorter ones are cut for display (see notification_for).
inline constexpr std::size_t kMaxDetailBytes = 4096;

// The page's tabs a notification can open.
bool is_panel_tab(std::string_view tab);

// Every kind of moment there is, in table order.
std::vector<std::string_view> notification_kinds();

// The notification for a moment `kind`; `detail` is the phone's name or the installer's error.
// The detail is shown as plain text on one line, cut to a readable length. An unknown kind or
// an oversized detail answers the reason in Chinese.
std::expected<DesktopNotification, std::string> notification_for(std::string_view kind,
                                                                 std::string_view detail);

// The command body: sends the notification only while the user is away from the window (hidden,
// minimised or not focused; for the installer's end only hidden or minimised, since its password
// prompt takes the focus, except where the platform does not report a minimised window: there
// "not focused" counts for every kind). A "network back" while the user is looking withdraws the
// drop notice instead. Answers {"shown": bool}.
CommandResult notify_desktop(Desktop& desktop, const std::string& kind, const std::string& detail);

// A click on a notification: the window comes forward and the page opens `tab` (an unknown tab
// opens the home tab).
void open_panel_tab(Desktop& desktop, const std::string& tab);

// On quit: withdraws the notifications whose moment has passed (the network's state).
void withdraw_passed_notifications(Desktop& desktop);

}  // namespace corvanta
