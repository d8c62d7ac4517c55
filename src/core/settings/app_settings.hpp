#pragma once

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "settings/preferences.hpp"

// The bodies of app_settings_get and app_settings_set.
namespace corvanta::settings {

// Every preference of kPreferences by its key, each read afresh from the file.
Json current_settings();

// The new value of each preference, in kPreferences' order; one left empty stays as it is.
using SettingsChange = std::array<std::optional<bool>, kPreferences.size()>;

// Shows or hides the status item's dot; the caller owns the status item.
using TrayVisibility = std::function<std::expected<void, std::string>(bool visible)>;

// Stores each given preference in kPreferences' order, setting off its effect at once: the
// login entry follows LoginEntry, `show_tray` the dot for StatusItem. The first failure ends
// the change with its text; earlier steps stay. Answers the preferences after the change.
CommandResult change_settings(const SettingsChange& change, const TrayVisibility& show_tray);

}  // namespace corvanta::settings
