#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvanta {

// The reverse-domain application identifier, which names the login entry and the icon.
std::string_view app_identifier();

// The desktop program's file name; corvantactl names it too, since it has no window to start.
inline constexpr std::string_view kDesktopProgram = "corvanta";

// How this platform starts programs at login.
enum class LoginEntryKind {
  XdgAutostart,  // <XDG_CONFIG_HOME>/autostart/<identifier>.desktop
  LaunchAgent,   // ~/Library/LaunchAgents/<identifier>.plist
};

// ~/Library/LaunchAgents/<identifier>.plist
std::filesystem::path launch_agent_path(const std::filesystem::path& home);

// What start-at-login depends on outside the preference; from_environment() reads the running
// program's, tests fill the fields themselves.
struct AutostartSetup {
  std::filesystem::path home;
  std::expected<std::filesystem::path, std::string> executable;
  // The desktop program as the build installs it; it wins whenever it is there.
  std::filesystem::path installed_program;
  LoginEntryKind kind = LoginEntryKind::XdgAutostart;
  // The folder the entry goes into.
  std::filesystem::path folder;

  static AutostartSetup from_environment();
};

// The file the login entry is kept in.
std::filesystem::path login_entry_path(const AutostartSetup& setup);

// The desktop program to start at login: the installed copy when there is one, else the
// desktop program beside the running one (which may be corvantactl).
std::expected<std::string, std::string> autostart_program(
    const std::filesystem::path& executable, const std::filesystem::path& installed_program);

// The agent property list and the XDG desktop entry for a program path.
std::string launch_agent_text(std::string_view program);
std::string autostart_entry_text(std::string_view program);

// Makes the login entry follow the autostart preference: written anew while it is on or unset,
// removed while it is off.
std::expected<void, std::string> sync_autostart();
std::expected<void, std::string> sync_autostart(const AutostartSetup& setup);

}  // namespace corvanta
