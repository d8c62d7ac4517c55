/*
 * Runs the installer against small shell scripts that take the place of osascript, pkexec, open
 * and the install script. The fixture puts them in a scratch folder, and each writes the arguments
 * it got to a log folder. FAKE_MODE picks how a prompt or open ends, FAKE_SCRIPT how the install
 * script ends. The tests compare the returned text with the logs, where an absent file shows that
 * a program did not run, and the last test goes through the bridge.
 */
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "bridge/bridge.hpp"
#include "fake_desktop.hpp"
#include "installer/installer.hpp"
#include "scratch_env_cli.hpp"

namespace corvanta::installer {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AdminRunner.
void PrintTo(AdminRunner runner, std::ostream* out) {
  *out << (runner == AdminRunner::Osascript ? "osascript" : "pkexec");
}
}  // namespace corvanta::installer

namespace corvanta::testing {
namespace {

using installer::AdminRunner;

// Stands in for osascript: runs the shell command inside `do shell script "…" with
// administrator privileges`, undoing the string literal's escapes as AppleScript does, and
// refuses a quote that would have ended the literal early.
constexpr const char* kFakeOsascript = R"(#!/bin/bash
printf '%s\n' "$@" > "$FAKE_LOG/osascript-args"
if [ "$FAKE_MODE" = cancel ]; then
  echo '0:120: execution error: User canceled. (-128)' >&2
  exit 1
fi
[ "$1" = -e ] && [ $# -eq 2 ] || { echo "usage: osascript -e SOURCE" >&2; exit 90; }
prefix='do shell script "'
suffix='" with administrator privileges'
case $2 in "$prefix"*"$suffix") ;; *) echo "unexpected source: $2" >&2; exit 91 ;; esac
body=${2#"$prefix"}
body=${body%"$suffix"}
cmd=
i=0
while [ $i -lt ${#body} ]; do
  c=${body:i:1}
  if [ "$c" = '\' ]; then
    i=$((i + 1))
    c=${body:i:1}
  elif [ "$c" = '"' ]; then
    echo "unescaped quote in the string literal" >&2
    exit 92
  fi
  cmd+=$c
  i=$((i + 1))
done
exec /bin/sh -c "$cmd"
)";

// Stands in for pkexec, with the words and statuses polkit's own gives for each failure of its
// prompt; when authorized it runs the program itself, as the caller's PKEXEC_UID.
constexpr const char* kFakePkexec = R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_LOG/pkexec-args"
case "$FAKE_MODE" in
  cancel)
    echo 'Error executing command as another user: Request dismissed' >&2
    exit 126 ;;
  no-agent)
    echo "Error creating textual authentication agent: Error opening current controlling terminal for the process (\`/dev/tty'): No such device or address" >&2
    printf 'Error executing command as another user: Not authorized\n\nThis incident has been reported.\n' >&2
    exit 127 ;;
  not-authorized)
    printf 'Error executing command as another user: Not authorized\n\nThis incident has been reported.\n' >&2
    exit 127 ;;
esac
PKEXEC_UID=1000 exec "$@"
)";

constexpr const char* kFakeOpen = R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_LOG/open-args"
[ "$FAKE_MODE" = fail ] && exit 1
exit 0
)";

// Notes how it was called; FAKE_SCRIPT chooses how it ends.
constexpr const char* kInstallScript = R"(#!/bin/bash
[ -z "$PKEXEC_UID" ] || echo corvanta-installer-authorized
printf '%s' "$0" > "$FAKE_LOG/script-0"
printf '%s' "$1" > "$FAKE_LOG/script-1"
printf '%s' "$#" > "$FAKE_LOG/script-argc"
case "$FAKE_SCRIPT" in
  fail)
    printf '%s\n' "  启动失败：端口被占用 " >&2
    printf 'y%.0s' {1..1000}
    exit 3 ;;
  mentions-cancel)
    echo "helper said -128" >&2
    exit 1 ;;
  exit-126)
    echo "依赖缺失" >&2
    exit 126 ;;
  flood)
    exec /usr/bin/yes "安装日志" ;;
esac
exit 0
)";

// A scratch folder with the fake programs first on PATH (and nothing else on it), and a
// resource folder whose name holds every character that quoting could break.
class Installer : public ::testing::Test {
 protected:
  Installer()
      : path_env_("PATH", (root / "bin").string()),
        log_env_("FAKE_LOG", (root / "log").string()),
        mode_env_("FAKE_MODE", std::nullopt),
        script_env_("FAKE_SCRIPT", std::nullopt) {
    // The mode 0755 matters because these are started as programs. PATH leads to nothing else, so
    // the scripts keep to shell builtins and absolute paths such as /usr/bin/yes.
    write_file(root / "bin" / "osascript", kFakeOsascript, 0755);
    write_file(root / "bin" / "pkexec", kFakePkexec, 0755);
    write_file(root / "bin" / "open", kFakeOpen, 0755);
    // The scripts redirect into this folder without creating it; if it were missing, their logs
    // would read as absent.
    fs::create_directories(root / "log");
    write_file(resources / "install-daemon.sh", kInstallScript, 0755);
  }

  // The placeholder keeps a program that never ran apart from one that ran and wrote an empty
  // file.
  std::string logged(const std::string& name) {
    return fs::exists(root / "log" / name) ? read_file(root / "log" / name) : "<absent>";
  }

  // Must stay ahead of the environment members: their initializers use its path, and members are
  // built in declaration order.
  TempFolder root;
  // Left unquoted in a shell, the space would split the name, $HOME would expand and the
  // backquotes would run id; the quotes and the backslash test the escaping itself.
  fs::path resources = root / "res 'q\" \\b $HOME `id` 字";

 private:
  ScopedEnv path_env_, log_env_;

 protected:
  ScopedEnv mode_env_, script_env_;
};

class InstallerRunner : public Installer, public ::testing::WithParamInterface<AdminRunner> {
 protected:
  std::string runner_log() {
    return GetParam() == AdminRunner::Osascript ? "osascript-args" : "pkexec-args";
  }
};

// Through osascript the path passes two layers, shell quotes inside an AppleScript string literal;
// through pkexec it is a plain argument. Both must hand the script the same bytes in exactly one
// argument.
TEST_P(InstallerRunner, ResourceFolderReachesTheScriptUnchanged) {
  auto result = installer::install_daemon(resources, GetParam());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, Json::parse(R"({"ok":true})"));
  EXPECT_EQ(logged("script-0"), (resources / "install-daemon.sh").string());
  EXPECT_EQ(logged("script-1"), resources.string());
  EXPECT_EQ(logged("script-argc"), "1");
}

TEST_P(InstallerRunner, FailingScriptGivesReasonAndCutDetail) {
  ScopedEnv fail("FAKE_SCRIPT", "fail");
  auto result = installer::install_daemon(resources, GetParam());
  ASSERT_FALSE(result.has_value());
  // Standard error gives the reason, with its outer spaces trimmed. Standard output gives the
  // detail in brackets, where 300 of the 1000 y characters remain.
  EXPECT_EQ(result.error(), "安装失败：启动失败：端口被占用（" + std::string(300, 'y') + "）");
}

// A script that writes without end is ended at the output cap instead of filling memory.
TEST_P(InstallerRunner, FloodingScriptIsEndedAtTheOutputCap) {
  // The script replaces itself with yes, which does not end by itself, so the call can return only
  // if something stops it.
  ScopedEnv flood("FAKE_SCRIPT", "flood");
  auto result = installer::install_daemon(resources, GetParam());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), installer::kOutputFloodText);
}

// The fakes report a cancel differently: osascript exits with 1 and writes -128 to standard error,
// pkexec exits with 126. Both must become one text, and the script must not have started.
TEST_P(InstallerRunner, DismissedPromptIsCancelled) {
  ScopedEnv cancel("FAKE_MODE", "cancel");
  auto result = installer::install_daemon(resources, GetParam());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), installer::kCancelledText);
  EXPECT_EQ(logged("script-0"), "<absent>");
}

TEST_P(InstallerRunner, MissingScriptShowsNoPrompt) {
  const std::function<void()> breakages[] = {
      [&] { fs::remove(resources / "install-daemon.sh"); },
      [&] { fs::create_directory(resources / "install-daemon.sh"); },
      [&] {
        fs::remove(resources / "install-daemon.sh");
        fs::create_symlink(root / "nowhere.sh", resources / "install-daemon.sh");
      },
  };
  for (const auto& breakage : breakages) {
    // Clears what the previous breakage left. Removing a missing file is not an error, so the
    // removals inside the breakages may find nothing.
    fs::remove_all(resources / "install-daemon.sh");
    breakage();
    auto result = installer::install_daemon(resources, GetParam());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), installer::kMissingScriptText);
    // The fake runner writes this file before anything else, so its absence shows that the script
    // was checked before the user was asked.
    EXPECT_EQ(logged(runner_log()), "<absent>") << "the prompt ran";
  }
}

TEST_P(InstallerRunner, RunnerThatCannotStart) {
  fs::remove(root / "bin" / "osascript");
  fs::remove(root / "bin" / "pkexec");
  auto result = installer::install_daemon(resources, GetParam());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("无法调起管理员授权：")) << result.error();
  // The text must go on after the prefix, so that it also carries a cause.
  EXPECT_GT(result.error().size(), std::string("无法调起管理员授权：").size());
}

TEST_P(InstallerRunner, SymlinkedScriptIsFollowed) {
  fs::rename(resources / "install-daemon.sh", root / "real-install.sh");
  fs::create_symlink(root / "real-install.sh", resources / "install-daemon.sh");
  auto result = installer::install_daemon(resources, GetParam());
  ASSERT_TRUE(result.has_value()) << result.error();
  // The argument stays the resource folder and does not become the folder that the link points
  // into.
  EXPECT_EQ(logged("script-1"), resources.string());
}

INSTANTIATE_TEST_SUITE_P(Runners, InstallerRunner,
                         ::testing::Values(AdminRunner::Osascript, AdminRunner::Pkexec),
                         [](const auto& info) {
                           return info.param == AdminRunner::Osascript ? "osascript" : "pkexec";
                         });

TEST_F(Installer, CancelMarkerInStandardErrorCountsOnlyForOsascript) {
  ScopedEnv mention("FAKE_SCRIPT", "mentions-cancel");
  // The script exits with 1 and mentions -128 itself. Its standard error comes out of osascript as
  // if it were the runner's own, so the marker counts as a cancel whoever wrote it.
  auto through_osascript = installer::install_daemon(resources, AdminRunner::Osascript);
  ASSERT_FALSE(through_osascript.has_value());
  EXPECT_EQ(through_osascript.error(), installer::kCancelledText);
  // pkexec reports a dismissed dialog by its exit status alone.
  auto through_pkexec = installer::install_daemon(resources, AdminRunner::Pkexec);
  ASSERT_FALSE(through_pkexec.has_value());
  // Under pkexec the script also prints corvanta-installer-authorized; the expected text shows
  // that this line is not passed on as detail.
  EXPECT_EQ(through_pkexec.error(), "安装失败：helper said -128");
}

TEST_F(Installer, PkexecGetsSeparateArguments) {
  ASSERT_TRUE(installer::install_daemon(resources, AdminRunner::Pkexec).has_value());
  // The fake logs one argument per line, so two lines mean two arguments, with raw paths and no
  // quoting added.
  std::string args = logged("pkexec-args");
  // The script itself, so that the polkit action naming it applies.
  EXPECT_EQ(args, (resources / "install-daemon.sh").string() + "\n" + resources.string() + "\n");
}

// Each way the prompt can fail has its own Chinese text; the two that a user cannot get past
// alone name the command to run by hand, quoted for the shell.
TEST_F(Installer, PkexecPromptFailuresSayWhatToDo) {
  // Inside single quotes a shell has no escape for a single quote, so each one closes the string,
  // adds a double-quoted quote and opens it again: it's becomes it'"'"'s.
  auto quoted = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    return out;
  };
  std::string by_hand = "sudo '/bin/bash' '" + quoted((resources / "install-daemon.sh").string()) +
                        "' '" + quoted(resources.string()) + "'";
  // The last two modes both exit with 127 and both write Not authorized. Only no-agent also writes
  // the line about the textual authentication agent, so that line has to be looked for before the
  // shared words, or a missing agent would be reported as a missing permission.
  struct Case {
    const char* mode;
    std::string text;
  } cases[] = {
      {"cancel", installer::kCancelledText},
      {"no-agent",
       "无法弹出管理员授权窗口：当前桌面会话没有运行身份验证代理（polkit "
       "agent）。请在终端中手动运行：" +
           by_hand},
      {"not-authorized",
       "未获授权：当前用户不能以管理员身份安装后台服务。请让管理员在终端中运行：" + by_hand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedEnv mode("FAKE_MODE", c.mode);
    auto result = installer::install_daemon(resources, AdminRunner::Pkexec);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.text);
    EXPECT_EQ(logged("script-0"), "<absent>");
  }
}

// Once the script has said it runs as root, the same words in its own failure are its failure.
TEST_F(Installer, PromptWordsFromTheScriptAreItsFailure) {
  // Status 127 and the words Not authorized also come from a refused prompt; the marker line on
  // standard output is what tells the two apart.
  write_file(
      resources / "install-daemon.sh",
      "#!/bin/bash\necho corvanta-installer-authorized\necho 'Not authorized' >&2\nexit 127\n",
      0755);
  auto result = installer::install_daemon(resources, AdminRunner::Pkexec);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "安装失败：Not authorized");
}

// Only pkexec's own dismissal is a cancel; the same status from the script is its failure.
TEST_F(Installer, PkexecStatus126FromTheScriptIsAFailure) {
  ScopedEnv script("FAKE_SCRIPT", "exit-126");
  auto result = installer::install_daemon(resources, AdminRunner::Pkexec);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "安装失败：依赖缺失");
  EXPECT_EQ(logged("script-1"), resources.string());
}

TEST_F(Installer, OsascriptGetsOneAppleScriptSource) {
  ASSERT_TRUE(installer::install_daemon(resources, AdminRunner::Osascript).has_value());
  std::string args = logged("osascript-args");
  // After the -e line comes the whole source as one argument, with the shell quotes around
  // /bin/bash and the paths sitting inside the AppleScript literal.
  EXPECT_TRUE(args.starts_with("-e\ndo shell script \"'/bin/bash' '")) << args;
  EXPECT_TRUE(args.ends_with("'\" with administrator privileges\n")) << args;
}

TEST_F(Installer, FullDiskAccessSettingsOnlyWhereTheSystemHasThem) {
#if !defined(__APPLE__)
  // Away from macOS the command is refused before open is started, which the absent log confirms.
  auto none = installer::open_fda_settings();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), installer::kNoSuchSettingText);
  EXPECT_EQ(logged("open-args"), "<absent>");
#endif

  // This function starts open on every platform, so the fake can check the address, a failing exit
  // and a missing program on other systems too.
  auto opened = installer::open_full_disk_access_pane();
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(*opened, Json::parse(R"({"ok":true})"));
  EXPECT_EQ(logged("open-args"),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles\n");

  {
    ScopedEnv fail("FAKE_MODE", "fail");
    auto failed = installer::open_full_disk_access_pane();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(),
              "打开系统设置失败，请手动前往：系统设置 → 隐私与安全性 → 完全磁盘访问");
  }

  fs::remove(root / "bin" / "open");
  auto missing = installer::open_full_disk_access_pane();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("无法调起系统设置：")) << missing.error();
  EXPECT_GT(missing.error().size(), std::string("无法调起系统设置：").size());
}

// Through the bridge: the resource folder comes from the desktop, the runner from the platform.
TEST_F(Installer, CommandsThroughTheBridge) {
  FakeDesktop desktop;
  WorkerPool pool;
  CommandTable table = command_table();
  Bridge bridge{table, desktop, pool};
  // The test thread is the fake main thread, so it has to turn the queue while it waits; blocking
  // here would leave posted work unrun.
  auto call = [&](const std::string& name) {
    std::optional<CommandResult> result;
    bridge.call(name, Json::object(), [&](CommandResult r) { result = std::move(r); });
    EXPECT_TRUE(desktop.run_main_until([&] { return result.has_value(); }));
    return result.value_or(fail("no reply"));
  };

  // The resources field is still unset, so the error text of resource_dir must come through
  // unchanged and the script must not run.
  auto no_folder = call("install_daemon");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error(), "no resource folder in this test");
  EXPECT_EQ(logged("script-0"), "<absent>");

  desktop.resources = resources;
  auto installed = call("install_daemon");
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(logged("script-1"), resources.string());
  // Looks up the log of whichever runner the platform chooses, so the check holds on both kinds of
  // system.
  EXPECT_NE(logged(installer::platform_admin_runner() == AdminRunner::Pkexec ? "pkexec-args"
                                                                             : "osascript-args"),
            "<absent>");

  auto opened = call("open_fda_settings");
#if defined(__APPLE__)
  ASSERT_TRUE(opened.has_value()) << opened.error();
#else
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), installer::kNoSuchSettingText);
#endif
}

}  // namespace
}  // namespace corvanta::testing
