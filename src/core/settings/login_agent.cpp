#include "settings/login_agent.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

std::unexpected<std::string> entry_failure(const std::string& what, const fs::path& path,
                                           int error) {
  return std::unexpected(what + " " + utf8::decode_lossy(path.string()) + "：" +
                         std::strerror(error));
}

// The entry's folder, opened once: every later step names the entry relative to it, so the
// folder checked is the folder written. A folder another user owns (XDG_CONFIG_HOME in a shared
// place) is refused: its owner could swap what the entry's name points at.
struct EntryFolder {
  int fd = -1;
  EntryFolder() = default;
  EntryFolder(const EntryFolder&) = delete;
  EntryFolder& operator=(const EntryFolder&) = delete;
  ~EntryFolder() {
    if (fd >= 0) ::close(fd);
  }
};

// Answers false when there is no such folder.
std::expected<bool, std::string> open_entry_folder(const fs::path& folder, EntryFolder& opened) {
  opened.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened.fd < 0 && (errno == ENOENT || errno == ENOTDIR)) return false;
  if (opened.fd < 0) return entry_failure("无法打开开机启动目录", folder, errno);
  struct stat info {};
  if (::fstat(opened.fd, &info) != 0) return entry_failure("无法打开开机启动目录", folder, errno);
  if (info.st_uid != ::geteuid()) {
    return std::unexpected("拒绝写入开机启动项：目录 " + utf8::decode_lossy(folder.string()) +
                           " 不属于当前用户");
  }
  return true;
}

// Written whole under a fresh name and renamed over the entry. Neither step follows a link at
// the entry's name: the rename replaces the link itself, never the file it points at.
std::expected<void, std::string> replace_entry(const fs::path& folder, const std::string& name,
                                               std::string_view text) {
  EntryFolder dir;
  auto opened = open_entry_folder(folder, dir);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return entry_failure("无法打开开机启动目录", folder, ENOENT);
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
      return entry_failure("无法写入文件", folder / name, errno);
    }
    temporary = "." + name + ".";
    for (unsigned char b : bytes) temporary += "abcdefghijklmnopqrstuvwxyz0123456789"[b % 36];
    fd = ::openat(dir.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0644);
    if (fd < 0 && errno != EEXIST) return entry_failure("无法写入文件", folder / name, errno);
  }
  if (fd < 0) return entry_failure("无法写入文件", folder / name, EEXIST);
  int error = 0;
  while (error == 0 && !text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n == 0 ? EIO : errno;
    } else {
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The mode is set outright: the file-creation mask must not make the entry unreadable.
  if (error == 0 && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(dir.fd, temporary.c_str(), dir.fd, name.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlinkat(dir.fd, temporary.c_str(), 0);
    return entry_failure("无法写入文件", folder / name, error);
  }
  ::fsync(dir.fd);
  return {};
}

// Unlinking never follows a link either; a folder that does not exist holds no entry.
std::expected<void, std::string> remove_entry(const fs::path& folder, const std::string& name) {
  EntryFolder dir;
  auto opened = open_entry_folder(folder, dir);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return {};
  if (::unlinkat(dir.fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return entry_failure("无法删除文件", folder / name, errno);
}

std::expected<void, std::string> write_autostart(const AutostartSetup& setup) {
  if (!setup.executable) return std::unexpected(setup.executable.error());
  auto program = autostart_program(*setup.executable, setup.installed_program);
  if (!program) return std::unexpected(program.error());
  bool agent = setup.kind == LoginEntryKind::LaunchAgent;
  // ~/.config/autostart may hold other programs' entries: keep it private like the XDG rules ask.
  if (auto made = files::create_folders(setup.folder, agent ? 0755 : 0700); !made) return made;
  return replace_entry(setup.folder, login_entry_path(setup).filename().string(),
                       agent ? launch_agent_text(*program) : autostart_entry_text(*program));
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
  bool on = preference_value(setup.home, preference("autostart"));
  return on ? write_autostart(setup)
            : remove_entry(setup.folder, login_entry_path(setup).filename().string());
}

std::expected<void, std::string> sync_autostart() {
  // Builds the setup anew each time, so the current environment decides the folder and the
  // executable.
  return sync_autostart(AutostartSetup::from_environment());
}

}  // namespace corvanta
