#include "installer/installer.hpp"

#include <chrono>
#include <string_view>
#include <system_error>

#include "base/process.hpp"
#include "installer/script_text.hpp"

namespace corvanta::installer {

namespace {

static_assert(process::kDefaultMaxOutput == 1u << 20, "kOutputFloodText names the cap");

// "open" hands the address over and returns; a run this long is stuck.
constexpr std::chrono::seconds kOpenLimit(60);

// pkexec's status when the user dismissed the dialog or was not authorized. A script may exit
// with it too, so the shell pkexec starts says first that authorization went through.
constexpr int kPkexecDismissed = 126;
constexpr std::string_view kAuthorizedMark = "corvanta-installer-authorized\n";
// $0 and $1 are the script and the resource folder, passed as separate arguments.
constexpr const char* kAuthorizedThenRun =
    "printf 'corvanta-installer-authorized\\n'; exec /bin/bash \"$0\" \"$1\"";

Json ok() {
  return Json{{"ok", true}};
}

process::Launch runner_launch(AdminRunner runner, const std::filesystem::path& script,
                              const std::filesystem::path& resource_dir) {
  process::Launch launch;
  launch.search_path = true;
  if (runner == AdminRunner::Osascript) {
    launch.program = "osascript";
    launch.args = {"-e", administrator_applescript(install_command_line(script, resource_dir))};
  } else {
    // Separate arguments reach the script byte for byte; no shell reads them.
    launch.program = "pkexec";
    launch.args = {"/bin/bash", "-c", kAuthorizedThenRun, script.native(), resource_dir.native()};
  }
  return launch;
}

}  // namespace

AdminRunner platform_admin_runner() {
#if defined(__APPLE__)
  return AdminRunner::Osascript;
#else
  return AdminRunner::Pkexec;
#endif
}

CommandResult install_daemon(const std::filesystem::path& resource_dir, AdminRunner runner) {
  // The runner starts in another folder (pkexec changes to root's home), so relative paths
  // would point elsewhere.
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(resource_dir, ec);
  if (ec) folder = resource_dir;
  std::filesystem::path script = folder / kScriptName;
  // Checked before anything else so that no password prompt appears for a broken bundle.
  if (!std::filesystem::is_regular_file(script, ec)) return fail(kMissingScriptText);

  process::Outcome outcome = process::run(runner_launch(runner, script, folder));
  if (!outcome.started) return fail("无法调起管理员授权：" + outcome.start_error);
  if (outcome.overflowed) return fail(kOutputFloodText);
  bool authorized = false;
  if (runner == AdminRunner::Pkexec && outcome.out.starts_with(kAuthorizedMark)) {
    authorized = true;
    outcome.out.erase(0, kAuthorizedMark.size());
  }
  if (outcome.exit_code == 0) return ok();

  bool cancelled = runner == AdminRunner::Pkexec
                       ? !authorized && outcome.exit_code == kPkexecDismissed
                       : reports_cancel(outcome.err);
  if (cancelled) return fail(kCancelledText);
  return fail(install_failure_text(outcome.err, outcome.out));
}

CommandResult open_fda_settings() {
#if defined(__APPLE__)
  return open_full_disk_access_pane();
#else
  return fail(kNoSuchSettingText);
#endif
}

CommandResult open_full_disk_access_pane() {
  process::Launch launch;
  launch.program = "open";
  launch.search_path = true;
  launch.args = {kFullDiskAccessAddress};
  launch.capture_output = false;
  launch.timeout = kOpenLimit;
  process::Outcome outcome = process::run(launch);
  if (!outcome.started) return fail("无法调起系统设置：" + outcome.start_error);
  if (!outcome.succeeded()) return fail(kSettingsFailedText);
  return ok();
}

}  // namespace corvanta::installer
