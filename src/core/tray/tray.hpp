#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/desktop.hpp"

// The status item's model: the dot image, the menu, and the locked record that update_tray and
// the tray visibility preference share. What a menu choice does is the application's business.
namespace corvanta {

inline constexpr const char* kTrayId = "main-tray";
inline constexpr const char* kTrayActionEvent = "tray-action";

// Menu item ids; the first three change at run time, "open" and "quit" never do.
inline constexpr const char* kStatusItem = "status";
inline constexpr const char* kConnectItem = "connect";
inline constexpr const char* kDisconnectItem = "disconnect";
inline constexpr const char* kOpenItem = "open";
inline constexpr const char* kQuitItem = "quit";

// The text, and a lock that keeps refusing after a failure inside it, are part of the command
// contract; keep both as they are.
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// The status item and its changing menu items ("status", "connect", "disconnect", addressed by
// id through the StatusItem), behind the application's only lock.
struct TrayItems {
  std::mutex mutex;
  bool poisoned = false;  // a holder failed while holding the lock; every later use refuses
  std::unique_ptr<StatusItem> tray;
};

// Runs fn with the lock held. A poisoned lock refuses with kPoisonedLock and runs nothing; an
// exception escaping fn poisons the lock and is reported as a failure.
std::expected<void, std::string> with_tray_locked(
    TrayItems& items, const std::function<std::expected<void, std::string>(StatusItem&)>& fn);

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

// Redraws the dot and rewrites the status line and the two action items under the lock. The
// first refusal of the platform stops the update and answers its text.
std::expected<void, std::string> update_tray(TrayItems& items, const std::string& state,
                                             const std::string& status_text, bool connected,
                                             bool daemon_ok);

// Shows or hides the dot under the lock.
std::expected<void, std::string> set_tray_visible(TrayItems& items, bool visible);

// Builds the menu and the item with the gray dot; choices go to `on_choice`. A refused creation
// answers the platform's text.
std::expected<std::unique_ptr<TrayItems>, std::string> create_tray(Desktop& desktop,
                                                                   MenuHandler on_choice);

}  // namespace corvanta
