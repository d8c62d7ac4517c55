#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace corvanta {

// What storing a preference sets off besides the stored value.
enum class PreferenceEffect {
  None,        // read where it is used (the page follows it when it connects)
  LoginEntry,  // the login entry is written or removed to follow it
  StatusItem,  // the status item's dot is shown or hidden
};

struct Preference {
  std::string_view key;  // member of appSettings in config.json and argument of app_settings_set
  bool default_value;    // what it reads while never stored, or stored as something not Boolean
  PreferenceEffect effect;
};

// Every preference the application keeps, in the order one change applies them. Reading,
// writing, app_settings_get/set and their arguments, the fuzz target and the tests follow it.
inline constexpr std::array kPreferences{
    Preference{"autostart", true, PreferenceEffect::LoginEntry},
    Preference{"trayVisible", true, PreferenceEffect::StatusItem},
    Preference{"autoOpenConsole", true, PreferenceEffect::None},
};

// The entry for a key named in code; a key missing from the table does not compile.
consteval const Preference& preference(std::string_view key) {
  for (const Preference& entry : kPreferences) {
    if (entry.key == key) return entry;
  }
  throw "no such preference";
}

// The entry for a key that came from outside, or nullptr.
constexpr const Preference* find_preference(std::string_view key) {
  for (const Preference& entry : kPreferences) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

}  // namespace corvanta
