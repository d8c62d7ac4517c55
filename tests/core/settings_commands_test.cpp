#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "bridge/bridge.hpp"
#include "fake_desktop.hpp"
#include "manager_test_support.hpp"
#include "settings/login_agent.hpp"
#include "settings/user_config.hpp"
#include "tray/tray.hpp"

namespace corvanta {
namespace {

using corvanta::testing::read_file;
using corvanta::testing::run_cli;
using corvanta::testing::ScopedEnv;
using corvanta::testing::TempFolder;
using corvanta::testing::write_file;
namespace fs = std::filesystem;

const char* kAllOn = R"({"autoOpenConsole":true,"autostart":true,"trayVisible":true})";

// The settings commands through the bridge, with HOME and the XDG folder in a scratch folder.
class SettingsCommands : public ::testing::Test {
 protected:
  SettingsCommands()
      : home_env_("HOME", home_.path().string()),
        xdg_env_("XDG_CONFIG_HOME", (home_ / "xdg").string()),
        bridge_(table_, desktop_, pool_) {
    auto item = std::make_unique<testing::FakeStatusItem>();
    status_item_ = item.get();
    tray_.tray = std::move(item);
    bridge_.set_tray(&tray_);
  }

  CommandResult call(const std::string& name, const std::string& arguments = "{}") {
    std::optional<CommandResult> reply;
    bridge_.call(name, Json::parse(arguments), [&reply](CommandResult r) { reply = r; });
    EXPECT_TRUE(desktop_.run_main_until([&] { return reply.has_value(); }));
    return reply.value_or(fail("no reply"));
  }
  fs::path config() { return user_config_path(home_.path()); }
  fs::path entry() { return home_ / "xdg/autostart/com.corvanta.app.desktop"; }

  TempFolder home_;
  ScopedEnv home_env_;
  ScopedEnv xdg_env_;
  CommandTable table_ = command_table();
  testing::FakeDesktop desktop_;
  WorkerPool pool_;
  Bridge bridge_;
  TrayItems tray_;
  testing::FakeStatusItem* status_item_;
};

TEST_F(SettingsCommands, WithoutAFileEverythingIsOnAndNothingIsWritten) {
  auto got = call("app_settings_get");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->dump(), kAllOn);
  auto set = call("app_settings_set");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->dump(), kAllOn);
  EXPECT_FALSE(fs::exists(home_ / ".corvanta"));
  EXPECT_TRUE(status_item_->operations.empty());
}

TEST_F(SettingsCommands, TrayVisibleIsStoredThenAppliedToTheStatusItem) {
  auto set = call("app_settings_set", R"({"trayVisible":false,"autostart":null})");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->dump(), R"({"autoOpenConsole":true,"autostart":true,"trayVisible":false})");
  EXPECT_EQ(read_file(config()), "{\n  \"appSettings\": {\n    \"trayVisible\": false\n  }\n}");
  EXPECT_EQ(status_item_->operations, std::vector<std::string>{"hide"});
  EXPECT_FALSE(status_item_->visible);
  EXPECT_FALSE(fs::exists(entry()));  // autostart was not given

  ASSERT_TRUE(call("app_settings_set", R"({"trayVisible":true})"));
  EXPECT_TRUE(status_item_->visible);
}

TEST_F(SettingsCommands, AutostartChangesTheLoginFilesBeforeAnswering) {
  ASSERT_TRUE(call("app_settings_set", R"({"autostart":true})"));
  ASSERT_TRUE(fs::exists(entry()));
  EXPECT_FALSE(fs::exists(home_ / "Library"));
  std::string entry_text = read_file(entry());
  EXPECT_NE(entry_text.find("/corvanta\" --autostart\n"), std::string::npos) << entry_text;

  auto off = call("app_settings_set", R"({"autostart":false})");
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->dump(), R"({"autoOpenConsole":true,"autostart":false,"trayVisible":true})");
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(status_item_->operations.empty());

  ASSERT_TRUE(call("app_settings_set", R"({"autostart":true})"));
  EXPECT_EQ(read_file(entry()), entry_text);
}

TEST_F(SettingsCommands, StepsRunInOrderAndTheFirstErrorEndsTheCommand) {
  status_item_->refuse = "状态栏拒绝了";
  auto set = call("app_settings_set",
                  R"({"autoOpenConsole":false,"trayVisible":false,"autostart":false})");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "状态栏拒绝了");
  // autostart and trayVisible were stored before the refusal; autoOpenConsole comes after it.
  EXPECT_FALSE(app_setting_bool(home_.path(), "autostart"));
  EXPECT_FALSE(app_setting_bool(home_.path(), "trayVisible"));
  EXPECT_TRUE(app_setting_bool(home_.path(), "autoOpenConsole"));

  tray_.poisoned = true;
  status_item_->refuse.reset();
  status_item_->operations.clear();
  set = call("app_settings_set", R"({"autostart":true,"trayVisible":false})");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(app_setting_bool(home_.path(), "autostart"));
  EXPECT_TRUE(status_item_->operations.empty());
}

TEST_F(SettingsCommands, ADamagedFileReadsAsOnAndTheFirstChangeReplacesIt) {
  write_file(config(), "[\"not\", \"an object\"]");
  EXPECT_EQ(call("app_settings_get")->dump(), kAllOn);
  ASSERT_TRUE(call("app_settings_set", R"({"autoOpenConsole":false})"));
  EXPECT_EQ(read_file(config()), "{\n  \"appSettings\": {\n    \"autoOpenConsole\": false\n  }\n}");
}

TEST_F(SettingsCommands, AWriteFailureIsTheErrorText) {
  fs::create_directories(config());  // a folder where the file belongs
  auto set = call("app_settings_set", R"({"autoOpenConsole":false})");
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().find("config.json"), std::string::npos) << set.error();
}

TEST_F(SettingsCommands, ArgumentsOfTheWrongTypeChangeNothing) {
  auto set = call("app_settings_set", R"({"autostart":false,"trayVisible":"no"})");
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().find("参数 trayVisible 无效"), std::string::npos) << set.error();
  EXPECT_FALSE(fs::exists(config()));
}

TEST(SettingsCli, ReadsAndChangesTheHomeFolderOfTheCall) {
  TempFolder home;
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home / "xdg").string()}};
  auto got = run_cli({"app_settings_get"}, env);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, std::string(kAllOn) + "\n");

  auto set = run_cli({"app_settings_set", R"({"trayVisible":false})"}, env);
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, R"({"autoOpenConsole":true,"autostart":true,"trayVisible":false})"
                     "\n");
  EXPECT_FALSE(app_setting_bool(home.path(), "trayVisible"));

  // The command line tool has no window: the login entry starts the desktop program.
  set = run_cli({"app_settings_set", R"({"autostart":true})"}, env);
  EXPECT_EQ(set.exit_code, 0) << set.err;
  std::string entry = read_file(home / "xdg/autostart/com.corvanta.app.desktop");
  EXPECT_NE(
      entry.find("Exec=\"" + (fs::path(CORVANTA_TEST_CLI).parent_path() / "corvanta").string() +
                 "\" --autostart\n"),
      std::string::npos)
      << entry;

  set = run_cli({"app_settings_set", R"({"autostart":false})"}, env);
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(read_file(user_config_path(home.path())),
            "{\n  \"appSettings\": {\n    \"autostart\": false,\n    \"trayVisible\": false\n"
            "  }\n}");
}

}  // namespace
}  // namespace corvanta
