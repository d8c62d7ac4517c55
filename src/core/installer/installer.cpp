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

// pkexec's status when the user dismissed the dialog. A script may exit with it too, so the
// script says first, on its own first line, that authorization went through.
constexpr int kPkexecDismissed = 126;
constexpr std::string_view kAuthorizedMark = "corvanta-installer-authorized\n";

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
    // pkexec runs the script itself, so that the polkit action naming it (and its message)
    // applies; separate arguments reach it byte for byte, no shell reads them.
    launch.program = "pkexec";
    launch.args = {script.native(), resource_dir.native()};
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

  if (runner == AdminRunner::Pkexec && !authorized) {
    // The prompt itself failed; its own English words say which way.
    switch (prompt_failure(outcome.err)) {
      case PromptFailure::NoAgent:
        return fail(no_agent_text(script, folder));
      case PromptFailure::NotAuthorized:
        return fail(not_authorized_text(script, folder));
      case PromptFailure::None:
        if (outcome.exit_code == kPkexecDismissed) return fail(kCancelledText);
    }
  }
  if (runner == AdminRunner::Osascript && reports_cancel(outcome.err)) return fail(kCancelledText);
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
