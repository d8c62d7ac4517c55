#include "settings/user_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/files.hpp"
#include "base/paths.hpp"

namespace corvanta {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppSettings = "appSettings";

std::mutex& write_mutex() {
  static std::mutex mutex;
  return mutex;
}

// False when the file cannot be opened or read to its end (missing, a folder, no permission).
bool read_whole_file(const fs::path& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return n == 0;
}

}  // namespace

fs::path user_config_path(const fs::path& home) {
  return home / ".corvanta" / "config.json";
}

fs::path user_config_path() {
  return user_config_path(home_folder());
}

Json read_user_config(const fs::path& home) {
  std::string text;
  if (!read_whole_file(user_config_path(home), text)) return Json::object();
  // The parser refuses text that is not valid UTF-8.
  Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded()) return Json::object();
  return document;
}

Json read_user_config() {
  return read_user_config(home_folder());
}

bool app_setting_bool(const fs::path& home, std::string_view key) {
  Json document = read_user_config(home);
  if (!document.is_object()) return true;
  auto settings = document.find(kAppSettings);
  if (settings == document.end() || !settings->is_object()) return true;
  auto value = settings->find(key);
  if (value == settings->end() || !value->is_boolean()) return true;
  return value->get<bool>();
}

bool app_setting_bool(std::string_view key) {
  return app_setting_bool(home_folder(), key);
}

std::string user_config_text(const Json& document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<void, std::string> write_app_setting(const fs::path& home, std::string_view key,
                                                   bool value) {
  std::lock_guard lock(write_mutex());
  Json document = read_user_config(home);
  if (!document.is_object()) document = Json::object();
  Json& preferences = document[kAppSettings];
  // Absent, null, or something no reader can use as preferences (a number, a list).
  if (!preferences.is_object()) preferences = Json::object();
  preferences[std::string(key)] = value;

  fs::path path = user_config_path(home);
  // The folder also holds the daemon token: owner only.
  if (auto made = files::create_folders(path.parent_path(), 0700); !made) return made;
  return files::replace_file(path, user_config_text(document), 0600);
}

std::expected<void, std::string> write_app_setting(std::string_view key, bool value) {
  return write_app_setting(home_folder(), key, value);
}

}  // namespace corvanta
