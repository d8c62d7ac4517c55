/*
 * Makes the system's login entry match the stored "autostart" preference. sync_autostart reads the
 * preference, then either writes the entry or removes it: a property list for launchd on macOS, a
 * desktop file elsewhere. An AutostartSetup carries the folder, the kind and the program paths, so
 * the same steps serve both systems. Only files are touched; the program itself is neither started
 * nor stopped.
 */
#include "settings/login_agent.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "settings/user_config.hpp"

namespace corvanta {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlistDtd = "http://www.apple.com/DTDs/PropertyList-1.0.dtd";

// Covers what element text needs, not attribute values, as quotes stay as they are. Each input
// character is looked at once, so the "&" of an added entity is not escaped again.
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
  // The two passes stack: a$b first becomes "a\$b" for the Exec quoting, then "a\\$b" for the
  // string value. A reader undoes them in reverse, so they cannot be swapped. A "%" comes out as
  // "%%".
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

// GLib loads an entry only when its program exists, and it looks the program up without
// reading field codes, so a path holding "%" (written "%%") is never found. Such a path is
// handed to sh instead, which runs it under its own name.
std::string autostart_exec(std::string_view program) {
  // For /opt/a%b/app, sh receives the path as $0 and --autostart as $@, and exec replaces the
  // shell with the program. Other paths are written directly, without the shell.
  std::string line;
  if (program.find('%') != std::string_view::npos) {
    for (std::string_view part : {"/bin/sh", "-c", "exec \"$0\" \"$@\""}) {
      line += desktop_exec_argument(part) + ' ';
    }
  }
  return line + desktop_exec_argument(program) + " --autostart";
}

std::optional<fs::path> xdg_config_home() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules ignore an empty or relative value.
  if (config != nullptr && fs::path(config).is_absolute()) return fs::path(config);
  return std::nullopt;
}

std::expected<void, std::string> write_autostart(const AutostartSetup& setup) {
  // The setup carries a failed lookup of the executable up to here, so only writing an entry
  // depends on it; removing one still works.
  if (!setup.executable) return std::unexpected(setup.executable.error());
  // Settled before the disk is touched, so a missing program leaves no new folder and keeps an
  // existing entry as it was.
  auto program = autostart_program(*setup.executable, setup.installed_program);
  if (!program) return std::unexpected(program.error());
  bool agent = setup.kind == LoginEntryKind::LaunchAgent;
  // ~/.config/autostart may hold other programs' entries: keep it private like the XDG rules ask.
  if (auto made = files::create_folders(setup.folder, agent ? 0755 : 0700); !made) return made;
  return files::replace_file(login_entry_path(setup),
                             agent ? launch_agent_text(*program) : autostart_entry_text(*program),
                             0644);
}

}  // namespace

std::string_view app_identifier() {
  return CORVANTA_APP_ID;
}

fs::path launch_agent_path(const fs::path& home) {
  // Named after the same identifier that launch_agent_text writes as the Label.
  return home / "Library" / "LaunchAgents" / (std::string(app_identifier()) + ".plist");
}

AutostartSetup AutostartSetup::from_environment() {
  fs::path home = home_folder();
  AutostartSetup setup{.home = home,
                       .executable = current_executable_path(),
                       .installed_program = CORVANTA_INSTALLED_PROGRAM};
#if defined(__APPLE__)
  // Kind and folder have to be set together: the kind decides the suffix, the content and the
  // folder's mode, the folder only where the file goes.
  setup.kind = LoginEntryKind::LaunchAgent;
  setup.folder = launch_agent_path(home).parent_path();
#else
  setup.kind = LoginEntryKind::XdgAutostart;
  // XDG_CONFIG_HOME replaces ~/.config as a whole, so "autostart" is added to whichever of the two
  // applies.
  setup.folder = xdg_config_home().value_or(home / ".config") / "autostart";
#endif
  return setup;
}

// Writing and removing both take the path from here; if they differed, switching autostart off
// would leave the entry behind.
fs::path login_entry_path(const AutostartSetup& setup) {
  std::string_view suffix = setup.kind == LoginEntryKind::LaunchAgent ? ".plist" : ".desktop";
  return setup.folder / (std::string(app_identifier()) + std::string(suffix));
}

std::expected<std::string, std::string> autostart_program(const fs::path& executable,
                                                          const fs::path& installed_program) {
  std::error_code ec;
  // The installed path wins even when this executable runs from elsewhere. An empty one is
  // skipped, and a lookup error counts as not found, which leads on to the folder of the running
  // executable.
  if (!installed_program.empty() && fs::is_regular_file(installed_program, ec)) {
    return installed_program.string();
  }
  fs::path beside = executable.parent_path() / kDesktopProgram;
  if (fs::is_regular_file(beside, ec)) return beside.string();
  // Paths are decoded for the message only; the returned program keeps its original bytes.
  return std::unexpected("找不到桌面程序 " + std::string(kDesktopProgram) + "：" +
                         utf8::decode_lossy(installed_program.string()) + " 与 " +
                         utf8::decode_lossy(beside.string()) + " 都不存在");
}

std::string launch_agent_text(std::string_view program) {
  // The identifier and the program are put between tags, so both are escaped; an "&" in a folder
  // name would otherwise make the file malformed XML. No shell quoting is needed, as each argument
  // has its own string element.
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
  // The program goes in through autostart_exec, which already returns a finished Exec value;
  // escaping it again here would change the path.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Corvanta\n"
         "Comment=在手机上使用本机的编程工具\n"
         "Exec=" +
         autostart_exec(program) +
         "\n"
         "Icon=" +
         std::string(app_identifier()) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> sync_autostart(const AutostartSetup& setup) {
  // Reads the stored value under the setup's home, so a changed preference must be written before
  // this call.
  bool on = preference_value(setup.home, preference("autostart"));
  return on ? write_autostart(setup) : files::remove_file(login_entry_path(setup));
}

std::expected<void, std::string> sync_autostart() {
  // Builds the setup anew each time, so the current environment decides the folder and the
  // executable.
  return sync_autostart(AutostartSetup::from_environment());
}

}  // namespace corvanta
