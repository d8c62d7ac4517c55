#include "settings/login_agent.hpp"

#include <gtest/gtest.h>

#include "manager_test_support.hpp"
#include "settings/user_config.hpp"

namespace corvanta {
namespace {

using corvanta::testing::read_file;
using corvanta::testing::TempFolder;
using corvanta::testing::write_file;
namespace fs = std::filesystem;

std::string expected_agent(const std::string& program) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>com.corvanta.app</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>" +
         program +
         "</string>\n"
         "    <string>--autostart</string>\n"
         "  </array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "</dict>\n"
         "</plist>\n";
}

class LoginAgent : public ::testing::Test {
 protected:
  AutostartSetup setup() {
    return AutostartSetup{.home = home_.path(),
                          .executable = home_ / "build/bin/corvanta",
                          .installed_folder = home_ / "Applications/Corvanta.app/Contents/MacOS",
                          .xdg_autostart_folder = home_ / "xdg/autostart"};
  }
  fs::path agent() { return home_ / "Library/LaunchAgents/com.corvanta.app.plist"; }
  fs::path entry() { return home_ / "xdg/autostart/com.corvanta.app.desktop"; }

  TempFolder home_;
};

TEST_F(LoginAgent, PathIsInTheUsersLaunchAgentsFolder) {
  EXPECT_EQ(launch_agent_path(home_.path()), agent());
  EXPECT_EQ(app_identifier(), "com.corvanta.app");
}

TEST_F(LoginAgent, WithoutAConfigurationBothFilesAreWrittenExactly) {
  ASSERT_TRUE(sync_autostart(setup()));
  std::string program = (home_ / "build/bin/corvanta").string();
  EXPECT_EQ(read_file(agent()), expected_agent(program));
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Corvanta\n"
            "Exec=\"" +
                program +
                "\" --autostart\n"
                "Terminal=false\n"
                "X-GNOME-Autostart-enabled=true\n");
}

TEST_F(LoginAgent, FollowsThePreferenceAndRecreatesIdenticalFiles) {
  ASSERT_TRUE(sync_autostart(setup()));
  std::string agent_before = read_file(agent());
  std::string entry_before = read_file(entry());

  ASSERT_TRUE(write_app_setting(home_.path(), "autostart", false));
  ASSERT_TRUE(sync_autostart(setup()));
  EXPECT_FALSE(fs::exists(agent()));
  EXPECT_FALSE(fs::exists(entry()));
  // Already removed: still a success, nothing else touched.
  ASSERT_TRUE(sync_autostart(setup()));
  EXPECT_TRUE(fs::is_directory(agent().parent_path()));

  ASSERT_TRUE(write_app_setting(home_.path(), "autostart", true));
  ASSERT_TRUE(sync_autostart(setup()));
  EXPECT_EQ(read_file(agent()), agent_before);
  EXPECT_EQ(read_file(entry()), entry_before);
}

TEST_F(LoginAgent, OnlyTheBooleanFalseTurnsItOff) {
  for (const char* config : {R"({"appSettings":{"autostart":"false"}})", R"({"appSettings":0})",
                             "[false]", "not json"}) {
    write_file(user_config_path(home_.path()), config);
    ASSERT_TRUE(sync_autostart(setup()));
    EXPECT_TRUE(fs::exists(agent())) << config;
    fs::remove(agent());
  }
}

TEST_F(LoginAgent, NamesTheInstalledCopyWhenOneExists) {
  write_file(home_ / "Applications/Corvanta.app/Contents/MacOS/corvanta", "", 0755);
  ASSERT_TRUE(sync_autostart(setup()));
  EXPECT_EQ(read_file(agent()),
            expected_agent((home_ / "Applications/Corvanta.app/Contents/MacOS/corvanta").string()));

  fs::path folder = home_ / "Applications/Corvanta.app/Contents/MacOS";
  struct Case {
    fs::path executable;
    fs::path expected;
  };
  write_file(folder / "app", "", 0755);
  for (const auto& c : std::vector<Case>{
           {"/elsewhere/corvanta", folder / "corvanta"},
           {"/elsewhere/other-name", "/elsewhere/other-name"},
           {"/", folder / "app"},  // no file name
       }) {
    EXPECT_EQ(autostart_program(c.executable, folder), c.expected.string()) << c.executable;
  }
  fs::create_directories(folder / "dir-not-file");
  EXPECT_EQ(autostart_program("/x/dir-not-file", folder), "/x/dir-not-file");
}

TEST_F(LoginAgent, SpecialCharactersInTheProgramPathStayValid) {
  auto with_marks = setup();
  with_marks.executable = home_ / "A&B <x> 50% $HOME \"q\" back\\slash/corvanta";
  ASSERT_TRUE(sync_autostart(with_marks));
  std::string program = with_marks.executable->string();
  std::string escaped =
      home_.path().string() + "/A&amp;B &lt;x&gt; 50% $HOME \"q\" back\\slash/corvanta";
  EXPECT_EQ(read_file(agent()), expected_agent(escaped));
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\nType=Application\nName=Corvanta\n"
            "Exec=\"" +
                home_.path().string() +
                "/A&B <x> 50%% \\\\$HOME \\\\\"q\\\\\" back\\\\\\\\slash/corvanta\" --autostart\n"
                "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
}

TEST_F(LoginAgent, FailuresAreReturnedAsText) {
  auto broken = setup();
  broken.executable = std::unexpected(std::string("没有程序路径"));
  auto result = sync_autostart(broken);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "没有程序路径");
  EXPECT_FALSE(fs::exists(agent()));

  write_file(home_ / "Library", "a file where a folder belongs");
  result = sync_autostart(setup());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find((home_ / "Library").string()), std::string::npos) << result.error();
}

}  // namespace
}  // namespace corvanta
