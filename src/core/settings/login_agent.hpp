#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta {

// The reverse-domain application identifier, which names the agent file and the autostart entry.
std::string_view app_identifier();

// ~/Library/LaunchAgents/<identifier>.plist
std::filesystem::path launch_agent_path();
std::filesystem::path launch_agent_path(const std::filesystem::path& home);

// What start-at-login depends on outside the preference; from_environment() reads the running
// program's, tests fill the fields themselves.
struct AutostartSetup {
  std::filesystem::path home;
  std::expected<std::filesystem::path, std::string> executable;
  std::filesystem::path installed_folder = "/Applications/Corvanta.app/Contents/MacOS";
  // The XDG autostart folder; launchd does not exist on Linux, so the preference keeps an
  // entry there too. Absent where launchd does the work.
  std::optional<std::filesystem::path> xdg_autostart_folder;

  static AutostartSetup from_environment();
};

// The installed copy of the running program when there is one, else the running program.
std::string autostart_program(const std::filesystem::path& executable,
                              const std::filesystem::path& installed_folder);

// The agent property list and the XDG desktop entry for a program path.
std::string launch_agent_text(std::string_view program);
std::string autostart_entry_text(std::string_view program);

// Makes the agent file (and the XDG entry where kept) follow the autostart preference: written
// anew while it is on or unset, removed while it is off.
std::expected<void, std::string> sync_autostart();
std::expected<void, std::string> sync_autostart(const AutostartSetup& setup);

}  // namespace corvanta
