#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"

// The bodies of app_settings_get and app_settings_set.
namespace corvanta::settings {

// {"autoOpenConsole", "autostart", "trayVisible"}, each read afresh from the file.
Json current_settings();

struct SettingsChange {
  std::optional<bool> autostart;
  std::optional<bool> tray_visible;
  std::optional<bool> auto_open_console;
};

// Shows or hides the status item's dot; the caller owns the status item.
using TrayVisibility = std::function<std::expected<void, std::string>(bool visible)>;

// Stores each given preference in turn (autostart, trayVisible, autoOpenConsole), acting on it
// at once: the login entry follows autostart, `show_tray` the dot. The first failure ends the
// change with its text; earlier steps stay. Answers the preferences after the change.
CommandResult change_settings(const SettingsChange& change, const TrayVisibility& show_tray);

}  // namespace corvanta::settings
