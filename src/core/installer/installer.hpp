#pragma once

#include <filesystem>

#include "base/json.hpp"

namespace corvanta::installer {

inline constexpr const char* kScriptName = "install-daemon.sh";
inline constexpr const char* kMissingScriptText =
    "安装脚本缺失（App 包不完整，请重新安装 Corvanta）";
inline constexpr const char* kCancelledText = "已取消安装";
// The script's output is capped like every child's (process::kDefaultMaxOutput, 1 MiB a stream).
inline constexpr const char* kOutputFloodText = "安装失败：安装脚本的输出超过 1 MiB，已终止";
inline constexpr const char* kFullDiskAccessAddress =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
inline constexpr const char* kSettingsFailedText =
    "打开系统设置失败，请手动前往：系统设置 → 隐私与安全性 → 完全磁盘访问";
inline constexpr const char* kNoSuchSettingText =
    "本系统没有“完全磁盘访问”设置，读取本机配置无需额外授权";

// How the installer script gets administrator rights.
enum class AdminRunner {
  Osascript,  // macOS: osascript -e 'do shell script "…" with administrator privileges'
  Pkexec,     // Linux: pkexec /bin/bash …, exit status 126 when dismissed
};

AdminRunner platform_admin_runner();

// Runs the resource folder's installer script as administrator and waits for it (the password
// prompt has no time limit). {"ok": true} or the failure text the page shows.
CommandResult install_daemon(const std::filesystem::path& resource_dir, AdminRunner runner);

// Opens the Full Disk Access pane of the system settings where the system has one; elsewhere
// it answers at once that there is no such setting and runs nothing.
CommandResult open_fda_settings();

// Hands the Full Disk Access pane's address to `open`.
CommandResult open_full_disk_access_pane();

}  // namespace corvanta::installer
