/*
 * Checks how the login entry is written, kept and removed by running sync_autostart against a
 * scratch home. The fixture lays down two program files and describes an entry below
 * xdg/autostart; a test then changes the preference, the program path or the folder, syncs, and
 * reads back what is on disk. Syncing is meant to be repeatable, so several tests sync more than
 * once and expect either the same bytes or a clean absence. Failures come back as text, which the
 * tests compare along with the state of the folder.
 */
#include "settings/login_agent.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "scratch_env_cli.hpp"
#include "settings/user_config.hpp"

namespace corvanta {
namespace {

using corvanta::testing::read_file;
using corvanta::testing::TempFolder;
using corvanta::testing::write_file;
namespace fs = std::filesystem;

// Takes exec exactly as it must stand in the file, with quotes and escapes already applied.
// Callers compare the whole text, so an extra, missing or reordered line fails as well.
std::string expected_entry(const std::string& exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Corvanta\n"
         "Comment=在手机上使用本机的编程工具\n"
         "Exec=" +
         exec +
         " --autostart\n"
         "Icon=com.corvanta.app\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

class LoginAgent : public ::testing::Test {
 protected:
  // Both files are empty: the tests need them to be found on disk, not to run.
  LoginAgent() {
    write_file(build_bin() / "corvanta", "", 0755);
    write_file(build_bin() / "corvantactl", "", 0755);
  }
  fs::path build_bin() { return home_ / "build/bin"; }
  // The constructor does not create installed_program, so the entry names the program beside
  // executable unless a test writes the installed one first.
  AutostartSetup setup(const fs::path& executable) {
    return AutostartSetup{.home = home_.path(),
                          .executable = executable,
                          .installed_program = home_ / "usr/bin/corvanta",
                          .kind = LoginEntryKind::XdgAutostart,
                          .folder = home_ / "xdg/autostart"};
  }
  AutostartSetup setup() { return setup(build_bin() / "corvanta"); }
  // Spelled out instead of asking login_entry_path, so that a changed file name shows up as a
  // missing entry.
  fs::path entry() { return home_ / "xdg/autostart/com.corvanta.app.desktop"; }

  TempFolder home_;
};

TEST_F(LoginAgent, OnLinuxOnlyTheXdgEntryIsWritten) {
  // Describes the real user's session, so just the kind and file name are checked and nothing is
  // synced with it.
  auto from_environment = AutostartSetup::from_environment();
  EXPECT_EQ(from_environment.kind, LoginEntryKind::XdgAutostart);
  EXPECT_EQ(login_entry_path(from_environment).filename(), "com.corvanta.app.desktop");

  ASSERT_TRUE(sync_autostart(setup()));
  EXPECT_EQ(read_file(entry()), expected_entry("\"" + (build_bin() / "corvanta").string() + "\""));
  // The folder did not exist before the sync, so this is the mode it was created with: 0700,
  // whatever the mode of the entry itself.
  EXPECT_EQ(fs::status(entry().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(home_ / "Library"));
}

TEST_F(LoginAgent, TheLaunchAgentKindWritesThePropertyList) {
  auto agent = setup();
  // Kind and folder have to change together, because setup() points the folder at the XDG place.
  agent.kind = LoginEntryKind::LaunchAgent;
  agent.folder = launch_agent_path(home_.path()).parent_path();
  ASSERT_TRUE(sync_autostart(agent));
  std::string text = read_file(home_ / "Library/LaunchAgents/com.corvanta.app.plist");
  // One search across both elements proves that --autostart directly follows the program as the
  // next argument.
  EXPECT_NE(text.find("<string>" + (build_bin() / "corvanta").string() +
                      "</string>\n    <string>--autostart</string>"),
            std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(LoginAgent, FollowsThePreferenceAndRecreatesIdenticalFiles) {
  // No preference has been stored yet, and the entry is still written: a missing setting counts as
  // on.
  ASSERT_TRUE(sync_autostart(setup()));
  std::string before = read_file(entry());

  ASSERT_TRUE(write_app_setting(home_.path(), "autostart", false));
  ASSERT_TRUE(sync_autostart(setup()));
  EXPECT_FALSE(fs::exists(entry()));
  // Already removed: still a success.
  ASSERT_TRUE(sync_autostart(setup()));

  ASSERT_TRUE(write_app_setting(home_.path(), "autostart", true));
  ASSERT_TRUE(sync_autostart(setup()));
  EXPECT_EQ(read_file(entry()), before);
}

TEST_F(LoginAgent, OnlyTheBooleanFalseTurnsItOff) {
  // In turn: a string instead of a boolean, appSettings that is no object, a root that is no
  // object, and text that is not JSON.
  for (const char* config : {R"({"appSettings":{"autostart":"false"}})", R"({"appSettings":0})",
                             "[false]", "not json"}) {
    write_file(user_config_path(home_.path()), config);
    ASSERT_TRUE(sync_autostart(setup()));
    EXPECT_TRUE(fs::exists(entry())) << config;
    // Without this, the next round could pass on the file left by the one before.
    fs::remove(entry());
  }
}

TEST_F(LoginAgent, AlwaysNamesTheDesktopProgram) {
  const fs::path installed = home_ / "usr/bin/corvanta";
  struct Case {
    const char* what;
    fs::path executable;
    bool installed_exists;
    std::string expected;  // empty: no program can be named
  };
  const Case cases[] = {
      {"window program", build_bin() / "corvanta", false, (build_bin() / "corvanta").string()},
      {"command line tool", build_bin() / "corvantactl", false,
       (build_bin() / "corvanta").string()},
      {"installed copy wins", build_bin() / "corvantactl", true, installed.string()},
      {"no desktop program anywhere", home_ / "lonely/corvantactl", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.installed_exists) write_file(installed, "", 0755);
    auto program = autostart_program(c.executable, installed);
    if (c.expected.empty()) {
      ASSERT_FALSE(program);
      EXPECT_NE(program.error().find("找不到桌面程序 corvanta"), std::string::npos);
    } else {
      ASSERT_TRUE(program) << program.error();
      EXPECT_EQ(*program, c.expected);
    }
    // Puts the installed path back to absent for the next case and, after the last one, frees the
    // name for the folder made below. Removing a path that is not there is no error.
    fs::remove(installed);
  }
  // A folder of that name is not a program.
  fs::create_directories(installed);
  // value_or turns a refusal into an empty string, so it shows as a mismatch.
  EXPECT_EQ(autostart_program(build_bin() / "corvantactl", installed).value_or(""),
            (build_bin() / "corvanta").string());
}

TEST_F(LoginAgent, SpecialCharactersInTheProgramPathStayValid) {
  // GLib cannot find a program whose path holds "%", so such a path is run through sh.
  const std::string through_sh =
      "\"/bin/sh\" \"-c\" \"exec \\\\\"\\\\$0\\\\\" \\\\\"\\\\$@\\\\\"\" ";
  struct Case {
    const char* folder;
    std::string exec_folder;  // as the entry writes it
    // Once unescaped, the script in through_sh reads exec "$0" "$@": the program's path arrives as
    // $0 and --autostart as $@, so the shell never parses the path as script text.
    std::string prefix;
  };
  // Two layers of escaping add up. Inside a quoted argument $ becomes \$, and the entry's string
  // syntax doubles that backslash, giving \\$ in the file. A backslash in the folder name becomes
  // two and then four. A percent sign is doubled, as in 50%%.
  const Case cases[] = {
      {"A&B <x> $HOME \"q\" back\\slash 中文",
       "A&B <x> \\\\$HOME \\\\\"q\\\\\" back\\\\\\\\slash 中文", ""},
      {"A&B <x> 50% $HOME \"q\" back\\slash 中文",
       "A&B <x> 50%% \\\\$HOME \\\\\"q\\\\\" back\\\\\\\\slash 中文", through_sh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    fs::path odd = home_ / c.folder;
    write_file(odd / "corvanta", "", 0755);
    // No corvantactl is created in this folder; the entry must name the corvanta beside that path.
    ASSERT_TRUE(sync_autostart(setup(odd / "corvantactl")));
    EXPECT_EQ(read_file(entry()), expected_entry(c.prefix + "\"" + home_.path().string() + "/" +
                                                 c.exec_folder + "/corvanta\""));
  }
}

TEST_F(LoginAgent, FailuresAreReturnedAsTextAndWriteNothing) {
  auto broken = setup();
  // executable carries either a path or an error text, and the error has to come out of
  // sync_autostart unchanged.
  broken.executable = std::unexpected(std::string("没有程序路径"));
  auto result = sync_autostart(broken);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "没有程序路径");
  EXPECT_FALSE(fs::exists(entry()));

  result = sync_autostart(setup(home_ / "lonely/corvantactl"));
  ASSERT_FALSE(result);
  EXPECT_FALSE(fs::exists(entry()));

  // Blocks the creation of xdg/autostart. It also relies on the two failed calls above not having
  // left a folder of this name.
  write_file(home_ / "xdg", "a file where a folder belongs");
  result = sync_autostart(setup());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find((home_ / "xdg").string()), std::string::npos) << result.error();
}

// Another user who can plant a link at the entry's name (XDG_CONFIG_HOME in a shared folder)
// must not get a file of the victim's overwritten or removed.
TEST_F(LoginAgent, ALinkAtTheEntrysNameIsReplacedNeverFollowed) {
  const fs::path victim = home_ / "dot-ssh/authorized_keys";
  write_file(victim, "ssh-ed25519 AAAA victim\n", 0600);
  fs::create_directories(entry().parent_path());
  fs::create_symlink(victim, entry());

  ASSERT_TRUE(sync_autostart(setup()));
  EXPECT_EQ(read_file(victim), "ssh-ed25519 AAAA victim\n");
  EXPECT_FALSE(fs::is_symlink(entry()));
  EXPECT_EQ(read_file(entry()), expected_entry("\"" + (build_bin() / "corvanta").string() + "\""));
  // Mode 0644 belongs to a newly made file; the link's target has 0600.
  EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  fs::remove(entry());
  fs::create_symlink(victim, entry());
  ASSERT_TRUE(write_app_setting(home_.path(), "autostart", false));
  ASSERT_TRUE(sync_autostart(setup()));
  // symlink_status looks at the name itself. A plain exists() follows the link and would also
  // report false for a link left behind with its target gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(entry())));
  EXPECT_EQ(read_file(victim), "ssh-ed25519 AAAA victim\n");
  // An empty folder also shows that no temporary file stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), {}), 0);
}

TEST_F(LoginAgent, AFolderAnotherUserOwnsIsRefused) {
  const fs::path folder = entry().parent_path();
  fs::create_directories(folder);
  // Picks an id that differs from the caller's in either case: 65534 when running as root,
  // otherwise 0. The group id of -1 in the chown below leaves the group as it is.
  const uid_t stranger = ::geteuid() == 0 ? 65534 : 0;
  if (::chown(folder.c_str(), stranger, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "giving the folder to another user needs root";
  }
  const std::string refusal = "拒绝写入开机启动项：目录 " + folder.string() + " 不属于当前用户";
  auto written = sync_autostart(setup());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), refusal);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 0);

  // Not removed from there either: what is in it is the other user's.
  write_file(entry(), "theirs");
  // With the preference off the sync takes the removal path, which must give the same refusal as
  // writing did.
  ASSERT_TRUE(write_app_setting(home_.path(), "autostart", false));
  auto removed = sync_autostart(setup());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), refusal);
  EXPECT_EQ(read_file(entry()), "theirs");
}

}  // namespace
}  // namespace corvanta
