#include "settings/login_agent.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/paths.hpp"
#include "settings/atomic_file.hpp"
#include "settings/user_config.hpp"
#include "text/utf8.hpp"

namespace corvanta {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlistDtd = "http://www.apple.com/DTDs/PropertyList-1.0.dtd";

std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One Exec argument: always quoted, with the characters that stay special inside quotes
// escaped, "%" kept from reading as a field code, and the string-value escapes applied last.
std::string desktop_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

fs::path autostart_entry_path(const fs::path& folder) {
  return folder / (std::string(app_identifier()) + ".desktop");
}

std::optional<fs::path> default_xdg_autostart_folder(const fs::path& home) {
#if defined(__APPLE__)
  (void)home;
  return std::nullopt;
#else
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules ignore an empty or relative value.
  if (config != nullptr && fs::path(config).is_absolute()) return fs::path(config) / "autostart";
  return home / ".config" / "autostart";
#endif
}

std::expected<void, std::string> remove_autostart(const AutostartSetup& setup) {
  if (auto removed = settings::remove_file(launch_agent_path(setup.home)); !removed) {
    return removed;
  }
  if (setup.xdg_autostart_folder) {
    return settings::remove_file(autostart_entry_path(*setup.xdg_autostart_folder));
  }
  return {};
}

std::expected<void, std::string> write_autostart(const AutostartSetup& setup) {
  if (!setup.executable) return std::unexpected(setup.executable.error());
  std::string program = autostart_program(*setup.executable, setup.installed_folder);
  fs::path agent = launch_agent_path(setup.home);
  if (auto made = settings::create_folders(agent.parent_path(), 0755); !made) return made;
  if (auto written = settings::replace_file(agent, launch_agent_text(program), 0644); !written) {
    return written;
  }
  if (!setup.xdg_autostart_folder) return {};
  if (auto made = settings::create_folders(*setup.xdg_autostart_folder, 0700); !made) return made;
  return settings::replace_file(autostart_entry_path(*setup.xdg_autostart_folder),
                                autostart_entry_text(program), 0644);
}

}  // namespace

std::string_view app_identifier() {
  return CORVANTA_APP_ID;
}

fs::path launch_agent_path(const fs::path& home) {
  return home / "Library" / "LaunchAgents" / (std::string(app_identifier()) + ".plist");
}

fs::path launch_agent_path() {
  return launch_agent_path(home_folder());
}

AutostartSetup AutostartSetup::from_environment() {
  fs::path home = home_folder();
  return AutostartSetup{.home = home,
                        .executable = current_executable_path(),
                        .xdg_autostart_folder = default_xdg_autostart_folder(home)};
}

std::string autostart_program(const fs::path& executable, const fs::path& installed_folder) {
  std::string name = utf8::decode_lossy(executable.filename().string());
  if (name.empty()) name = "app";
  fs::path installed = installed_folder / name;
  std::error_code ec;
  if (fs::is_regular_file(installed, ec)) return installed.string();
  return executable.string();
}

std::string launch_agent_text(std::string_view program) {
  const std::string id = xml_escaped(app_identifier());
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"" +
         std::string(kPlistDtd) +
         "\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>" +
         id +
         "</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>" +
         xml_escaped(program) +
         "</string>\n"
         "    <string>--autostart</string>\n"
         "  </array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "</dict>\n"
         "</plist>\n";
}

std::string autostart_entry_text(std::string_view program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Corvanta\n"
         "Exec=" +
         desktop_exec_argument(program) +
         " --autostart\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> sync_autostart(const AutostartSetup& setup) {
  Json document = read_user_config(setup.home);
  bool off = false;
  if (document.is_object()) {
    auto preferences = document.find("appSettings");
    if (preferences != document.end() && preferences->is_object()) {
      auto autostart = preferences->find("autostart");
      off = autostart != preferences->end() && autostart->is_boolean() && !autostart->get<bool>();
    }
  }
  return off ? remove_autostart(setup) : write_autostart(setup);
}

std::expected<void, std::string> sync_autostart() {
  return sync_autostart(AutostartSetup::from_environment());
}

}  // namespace corvanta
