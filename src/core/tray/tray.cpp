/*
 * Builds the status item with its menu and later changes it through with_tray_locked. create_tray
 * puts the platform's item into a TrayItems record, and update_tray and set_tray_visible then work
 * on that record under its mutex. An error returned by the platform leaves the record usable,
 * while an exception makes later calls refuse.
 */
#include "tray/tray.hpp"

namespace corvanta {

std::expected<void, std::string> with_tray_locked(
    TrayItems& items, const std::function<std::expected<void, std::string>(StatusItem&)>& fn) {
  // A std::mutex is not recursive, so fn must not call with_tray_locked on the same items. The
  // guard stands outside the try, so the mutex is still held when the catch sets poisoned.
  std::lock_guard lock(items.mutex);
  if (items.poisoned) return std::unexpected(std::string(kPoisonedLock));
  try {
    return fn(*items.tray);
  } catch (...) {
    items.poisoned = true;
    return std::unexpected(std::string(kPoisonedLock));
  }
}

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

std::expected<void, std::string> update_tray(TrayItems& items, const std::string& state,
                                             const std::string& status_text, bool connected,
                                             bool daemon_ok) {
  // Drawn before locking: the image depends on nothing shared, and the main thread holds the
  // lock only for the platform calls.
  const DotImage icon = dot_icon(state);
  const std::string label = "状态：" + status_text;
  return with_tray_locked(items, [&](StatusItem& tray) -> std::expected<void, std::string> {
    if (auto done = tray.set_icon(icon); !done) return done;
    if (auto done = tray.set_label(kStatusItem, label); !done) return done;
    // With daemon_ok and connected both true, connect is disabled and disconnect enabled; with
    // daemon_ok false, both are disabled.
    if (auto done = tray.set_enabled(kConnectItem, daemon_ok && !connected); !done) return done;
    return tray.set_enabled(kDisconnectItem, daemon_ok && connected);
  });
}

std::expected<void, std::string> set_tray_visible(TrayItems& items, bool visible) {
  return with_tray_locked(items, [visible](StatusItem& item) { return item.set_visible(visible); });
}

std::expected<std::unique_ptr<TrayItems>, std::string> create_tray(Desktop& desktop,
                                                                   MenuHandler on_choice) {
  auto tray =
      desktop.create_status_item(kTrayId, tray_menu(), dot_icon("offline"), std::move(on_choice));
  if (!tray) return std::unexpected(tray.error());
  // The record lives on the heap because a std::mutex can be neither copied nor moved.
  auto items = std::make_unique<TrayItems>();
  items->tray = std::move(*tray);
  return items;
}

}  // namespace corvanta
