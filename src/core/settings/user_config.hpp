#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "settings/preferences.hpp"

namespace corvanta {

// ~/.corvanta/config.json. Each function reads HOME (or "/" when unset); the overloads taking
// a home folder serve tests and callers that already know it.
std::filesystem::path user_config_path();
std::filesystem::path user_config_path(const std::filesystem::path& home);

// The file's JSON value; an empty object when it is missing, unreadable or not JSON.
Json read_user_config();
Json read_user_config(const std::filesystem::path& home);

// appSettings.<key> when it is a Boolean, the preference's default otherwise.
bool preference_value(const Preference& preference);
bool preference_value(const std::filesystem::path& home, const Preference& preference);

// Stores one preference and keeps every other member. Changes made at the same time in this
// process are applied one after the other, so none is lost.
std::expected<void, std::string> write_app_setting(std::string_view key, bool value);
std::expected<void, std::string> write_app_setting(const std::filesystem::path& home,
                                                   std::string_view key, bool value);

// The file's written form: two-space indentation, members in key order, no final line feed.
std::string user_config_text(const Json& document);

}  // namespace corvanta
