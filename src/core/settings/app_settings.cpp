/*
 * Reads the preferences as one JSON object and applies changes to them, going through kPreferences
 * both times. A change is stored first and its effect follows, before the next preference is
 * looked at.
 */
#include "settings/app_settings.hpp"

#include "settings/login_agent.hpp"
#include "settings/user_config.hpp"

namespace corvanta::settings {

Json current_settings() {
  // Each preference is read afresh, as the file may change between the reads.
  Json answer = Json::object();
  for (const Preference& entry : kPreferences) {
    answer[std::string(entry.key)] = preference_value(entry);
  }
  return answer;
}

namespace {

std::expected<void, std::string> set_off_effect(const Preference& entry, bool value,
                                                const TrayVisibility& show_tray) {
  switch (entry.effect) {
    case PreferenceEffect::None:
      return {};
    case PreferenceEffect::LoginEntry:
      // Takes no value because sync_autostart reads the preference back from the file; run before
      // the write, it would apply the old setting.
      return sync_autostart();
    case PreferenceEffect::StatusItem:
      return show_tray(value);
  }
  return {};
}

}  // namespace

CommandResult change_settings(const SettingsChange& change, const TrayVisibility& show_tray) {
  for (std::size_t i = 0; i < kPreferences.size(); ++i) {
    // Tests whether a value was given, not what it is: a given false goes on and is stored.
    if (!change[i]) continue;
    const Preference& entry = kPreferences[i];
    if (auto written = write_app_setting(entry.key, *change[i]); !written) {
      return fail(written.error());
    }
    if (auto done = set_off_effect(entry, *change[i], show_tray); !done) return fail(done.error());
  }
  return current_settings();
}

}  // namespace corvanta::settings
