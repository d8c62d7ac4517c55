#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/desktop.hpp"
#include "icon_files.hpp"

namespace corvanta::gtk {

// The status item as an Ayatana AppIndicator with a GTK menu. Create it on the main thread.
// Changes requested from another thread are queued to the main thread in order and answered at
// once with what can be known then (the menu item exists), so a caller holding the status item's
// lock never waits for the main thread; a queued change that fails is reported on standard error.
// `icons` holds the icon files and goes with the status item. On X11, without a status-item
// host the item shows as a tray icon (XEmbed); `on_fallback_embedded` hears, on the main thread,
// whether a tray shows that icon.
std::expected<std::unique_ptr<StatusItem>, std::string> create_app_indicator(
    const std::string& id, const std::vector<MenuEntry>& menu, const DotImage& icon,
    MenuHandler on_choice, IconFolder icons, std::function<void(bool)> on_fallback_embedded);

}  // namespace corvanta::gtk
