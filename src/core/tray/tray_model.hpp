#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_table.hpp"
#include "desktop.hpp"
#include "tray/tray_items.hpp"

namespace corvanta {

inline constexpr const char* kTrayId = "main-tray";
inline constexpr const char* kTrayActionEvent = "tray-action";

// Menu item ids; the first three change at run time, "open" and "quit" never do.
inline constexpr const char* kStatusItem = "status";
inline constexpr const char* kConnectItem = "connect";
inline constexpr const char* kDisconnectItem = "disconnect";
inline constexpr const char* kOpenItem = "open";
inline constexpr const char* kQuitItem = "quit";

struct Rgb {
  unsigned char r, g, b;
  bool operator==(const Rgb&) const = default;
};

// The colour of a status key, shared with the page's lamp; any unknown key is gray.
Rgb dot_color(std::string_view state);

// A disc of the state's colour with a one-pixel soft edge, drawn anew on every call.
DotImage dot_icon(std::string_view state);

// The status item's menu as it is created, top to bottom, separators included.
std::vector<MenuEntry> tray_menu();

// A choice in the status item's menu, on the main thread. Unknown ids do nothing.
void handle_menu_choice(Desktop& desktop, const std::string& item_id);

// Redraws the dot and rewrites the status line and the two action items under the lock. The
// first refusal of the platform stops the update and answers its text.
std::expected<void, std::string> update_tray(TrayItems& items, const std::string& state,
                                             const std::string& status_text, bool connected,
                                             bool daemon_ok);

// Builds the menu and the item with the gray dot, and hides it when the trayVisible preference
// is off (a refused hide is ignored). A refused creation answers the platform's text.
std::expected<std::unique_ptr<TrayItems>, std::string> create_tray(Desktop& desktop);

// update_tray: main thread, needs the TrayItems.
void register_tray_commands(CommandTable& table);

}  // namespace corvanta
