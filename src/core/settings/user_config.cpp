#include "settings/user_config.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>

#include "base/files.hpp"
#include "base/paths.hpp"

namespace corvanta {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppSettings = "appSettings";

// A preferences file is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxConfigBytes = 1 << 20;
// How long a change waits for another process's change of the same file.
constexpr std::chrono::seconds kLockLimit(5);

std::mutex& write_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct LoadedConfig {
  Json document;
  bool damaged = false;  // something is there, but not a JSON object this program can keep
};

LoadedConfig load_user_config(const fs::path& home) {
  fs::path path = user_config_path(home);
  auto text = files::read_regular_file(path, kMaxConfigBytes);
  if (!text) {
    // A FIFO, a device, a runaway file or one we may not read: moved aside before a change.
    // A folder is left where it is; the change then fails and says so.
    std::error_code ec;
    bool damaged = text.error() != files::ReadRefusal::Missing && !fs::is_directory(path, ec);
    return {Json::object(), damaged};
  }
  // The parser refuses text that is not valid UTF-8, trailing bytes and deep nesting.
  auto document = parse_json(*text);
  if (!document) return {Json::object(), true};
  bool damaged = !document->is_object();
  return {std::move(*document), damaged};
}

// Moves a damaged file aside under a dated name, so what it held is never lost.
std::expected<fs::path, std::string> keep_damaged(const fs::path& path) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  fs::path backup = path.string() + ".damaged-" + stamp;
  for (int n = 2; fs::exists(fs::symlink_status(backup)); ++n) {
    backup = path.string() + ".damaged-" + stamp + "-" + std::to_string(n);
  }
  if (::rename(path.c_str(), backup.c_str()) != 0) {
    return std::unexpected("配置文件已损坏，且无法备份 " + path.string() + "：" +
                           std::strerror(errno));
  }
  return backup;
}

}  // namespace

fs::path user_config_path(const fs::path& home) {
  return home / ".corvanta" / "config.json";
}

fs::path user_config_path() {
  return user_config_path(home_folder());
}

Json read_user_config(const fs::path& home) {
  return load_user_config(home).document;
}

Json read_user_config() {
  return read_user_config(home_folder());
}

bool preference_value(const fs::path& home, const Preference& preference) {
  Json document = read_user_config(home);
  if (!document.is_object()) return preference.default_value;
  auto settings = document.find(kAppSettings);
  if (settings == document.end() || !settings->is_object()) return preference.default_value;
  auto value = settings->find(preference.key);
  if (value == settings->end() || !value->is_boolean()) return preference.default_value;
  return value->get<bool>();
}

bool preference_value(const Preference& preference) {
  return preference_value(home_folder(), preference);
}

std::string user_config_text(const Json& document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<void, std::string> write_app_setting(const fs::path& home, std::string_view key,
                                                   bool value) {
  std::lock_guard lock(write_mutex());
  fs::path path = user_config_path(home);
  // The folder also holds the daemon token: owner only.
  if (auto made = files::create_folders(path.parent_path(), 0700); !made) return made;
  // Other processes (the window program, corvantactl) change the same file.
  auto locked = files::FileLock::acquire(path.string() + ".lock", kLockLimit);
  if (!locked) return std::unexpected(locked.error());
  files::remove_interrupted_writes(path);

  LoadedConfig loaded = load_user_config(home);
  Json document = loaded.damaged ? Json::object() : std::move(loaded.document);
  if (loaded.damaged) {
    auto backup = keep_damaged(path);
    if (!backup) return std::unexpected(backup.error());
    std::cerr << "corvanta: 配置文件 " << path.string() << " 已损坏，原文件已备份为 "
              << backup->string() << std::endl;
  }
  Json& preferences = document[kAppSettings];
  // Absent, null, or something no reader can use as preferences (a number, a list).
  if (!preferences.is_object()) preferences = Json::object();
  preferences[std::string(key)] = value;
  return files::replace_file(path, user_config_text(document), 0600);
}

std::expected<void, std::string> write_app_setting(std::string_view key, bool value) {
  return write_app_setting(home_folder(), key, value);
}

}  // namespace corvanta
