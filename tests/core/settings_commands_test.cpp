/*
 * Sends the settings commands through a Bridge, and at the end through corvantactl, and checks the
 * answer together with what it leaves behind: the config file, the login entry and the operations
 * on the status item. The fixture points HOME and XDG_CONFIG_HOME at a scratch folder before it
 * builds the bridge, so the tests leave the user's own settings alone. A call hands its arguments
 * to the bridge and runs the fake desktop's main loop until the reply is there.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/commands.hpp"
#include "bridge/bridge.hpp"
#include "fake_desktop.hpp"
#include "scratch_env_cli.hpp"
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

// app_settings_get's answer: every preference at its default, but those given.
std::string settings_answer(const std::map<std::string_view, bool>& changed = {}) {
  // Built from the preference table, so a preference added there is expected here without an edit.
  // A key in changed that the table does not have is ignored.
  Json answer = Json::object();
  for (const Preference& entry : kPreferences) {
    auto found = changed.find(entry.key);
    answer[std::string(entry.key)] = found == changed.end() ? entry.default_value : found->second;
  }
  return answer.dump();
}

// The settings commands through the bridge, with HOME and the XDG folder in a scratch folder.
class SettingsCommands : public ::testing::Test {
 protected:
  SettingsCommands()
      : home_env_("HOME", home_.path().string()),
        xdg_env_("XDG_CONFIG_HOME", (home_ / "xdg").string()),
        bridge_(table_, desktop_, pool_) {
    // tray_ owns the item. status_item_ just points into it, so that tests can read its operations
    // and make it refuse.
    auto item = std::make_unique<testing::FakeStatusItem>();
    status_item_ = item.get();
    tray_.tray = std::move(item);
    bridge_.set_tray(&tray_);
  }

  CommandResult call(const std::string& name, const std::string& arguments = "{}") {
    std::optional<CommandResult> reply;
    bridge_.call(name, Json::parse(arguments), [&reply](CommandResult r) { reply = r; });
    // The reply may come only once the main loop runs. Without one, the test is marked as failed
    // and the caller gets an error result instead of an empty optional.
    EXPECT_TRUE(desktop_.run_main_until([&] { return reply.has_value(); }));
    return reply.value_or(fail("no reply"));
  }
  fs::path config() { return user_config_path(home_.path()); }
  fs::path entry() { return home_ / "xdg/autostart/com.corvanta.app.desktop"; }

  // Members are built in this order and destroyed in reverse. The folder must exist before the
  // variables that name it, and table_, desktop_ and pool_ before the bridge that is constructed
  // from them.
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

TEST_F(SettingsCommands, StatusHostTellsWhetherAPanelShowsTheDot) {
  // Both rounds use the same bridge, so an answer remembered from the first would fail the second.
  for (bool present : {false, true}) {
    desktop_.status_host = present;
    auto got = call("status_host");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, Json({{"present", present}}));
  }
}

TEST_F(SettingsCommands, WithoutAFileEachPreferenceIsItsDefaultAndNothingIsWritten) {
  auto got = call("app_settings_get");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->dump(), settings_answer());
  // No preference is given, so the command answers like app_settings_get and must not even create
  // the settings folder.
  auto set = call("app_settings_set");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->dump(), settings_answer());
  EXPECT_FALSE(fs::exists(home_ / ".corvanta"));
  EXPECT_TRUE(status_item_->operations.empty());
}

// Every preference of the table, away from its default and back: stored, answered, and its
// effect set off (the dot for StatusItem, the login entry for LoginEntry, nothing else).
TEST_F(SettingsCommands, EachPreferenceIsStoredAnsweredAndActedOn) {
  for (const Preference& preference : kPreferences) {
    SCOPED_TRACE(std::string(preference.key));
    // The default comes last, so the next preference starts with all the others at their defaults
    // and the expected answer needs just one change.
    for (bool value : {!preference.default_value, preference.default_value}) {
      // The fake item adds up its operations, so they are cleared to compare those of this round
      // alone.
      status_item_->operations.clear();
      auto set = call("app_settings_set", Json{{std::string(preference.key), value}}.dump());
      ASSERT_TRUE(set) << set.error();
      EXPECT_EQ(set->dump(), settings_answer({{preference.key, value}}));
      EXPECT_EQ(call("app_settings_get")->dump(), settings_answer({{preference.key, value}}));
      EXPECT_EQ(preference_value(home_.path(), preference), value);
      // Stays empty for other effects, which checks that such a preference does not touch the dot.
      std::vector<std::string> dot;
      if (preference.effect == PreferenceEffect::StatusItem) dot = {value ? "show" : "hide"};
      EXPECT_EQ(status_item_->operations, dot);
      if (preference.effect == PreferenceEffect::LoginEntry) {
        EXPECT_EQ(fs::exists(entry()), value);
      }
    }
  }
}

TEST_F(SettingsCommands, TrayVisibleIsStoredThenAppliedToTheStatusItem) {
  // A null argument counts as not given: autostart is neither stored in the file nor acted on.
  auto set = call("app_settings_set", R"({"trayVisible":false,"autostart":null})");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->dump(), settings_answer({{"trayVisible", false}}));
  // The file holds the changed preference alone, not the defaults, and ends without a newline.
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
  // Library is where macOS keeps its login agents; the desktop entry must be the only login file
  // made.
  EXPECT_FALSE(fs::exists(home_ / "Library"));
  std::string entry_text = read_file(entry());
  EXPECT_NE(entry_text.find("/corvanta\" --autostart\n"), std::string::npos) << entry_text;

  auto off = call("app_settings_set", R"({"autostart":false})");
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->dump(), settings_answer({{"autostart", false}}));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(status_item_->operations.empty());

  ASSERT_TRUE(call("app_settings_set", R"({"autostart":true})"));
  // Switching off removed the file, so this text was written anew and must match the first.
  EXPECT_EQ(read_file(entry()), entry_text);
}

TEST_F(SettingsCommands, StepsRunInOrderAndTheFirstErrorEndsTheCommand) {
  status_item_->refuse = "状态栏拒绝了";
  // The arguments name autoOpenConsole first, yet autostart and trayVisible are handled before it:
  // the order of the steps is fixed by the command. What was stored before the error is kept, not
  // rolled back.
  auto set = call("app_settings_set",
                  R"({"autoOpenConsole":false,"trayVisible":false,"autostart":false})");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "状态栏拒绝了");
  // autostart and trayVisible were stored before the refusal; autoOpenConsole comes after it.
  EXPECT_FALSE(preference_value(home_.path(), preference("autostart")));
  EXPECT_FALSE(preference_value(home_.path(), preference("trayVisible")));
  EXPECT_TRUE(preference_value(home_.path(), preference("autoOpenConsole")));

  // The refusal is cleared below, so the error can come from the poisoned tray alone. The item
  // must not be reached, while autostart, an earlier step, is still stored.
  tray_.poisoned = true;
  status_item_->refuse.reset();
  status_item_->operations.clear();
  set = call("app_settings_set", R"({"autostart":true,"trayVisible":false})");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(preference_value(home_.path(), preference("autostart")));
  EXPECT_TRUE(status_item_->operations.empty());
}

TEST_F(SettingsCommands, ADamagedFileReadsAsTheDefaultsAndTheFirstChangeReplacesIt) {
  // This is valid JSON, but its top level is an array, so it holds no preferences to read or to
  // keep.
  write_file(config(), "[\"not\", \"an object\"]");
  EXPECT_EQ(call("app_settings_get")->dump(), settings_answer());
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
  // autostart is valid by itself. It must not be stored either, so the arguments are all checked
  // before the first change.
  auto set = call("app_settings_set", R"({"autostart":false,"trayVisible":"no"})");
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().find("参数 trayVisible 无效"), std::string::npos) << set.error();
  EXPECT_FALSE(fs::exists(config()));
}

TEST(SettingsCli, ReadsAndChangesTheHomeFolderOfTheCall) {
  TempFolder home;
  // These variables go to the child process alone. The test's own HOME stays as it is, so the
  // checks below pass the scratch folder explicitly.
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home / "xdg").string()}};
  auto got = run_cli({"app_settings_get"}, env);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, settings_answer() + "\n");

  auto set = run_cli({"app_settings_set", R"({"trayVisible":false})"}, env);
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, settings_answer({{"trayVisible", false}}) + "\n");
  EXPECT_FALSE(preference_value(home.path(), preference("trayVisible")));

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
  // Every run is a new process, so the file alone carries state between them: trayVisible is still
  // false from the earlier run. The keys are in alphabetical order, not the order in which they
  // were set.
  EXPECT_EQ(read_file(user_config_path(home.path())),
            "{\n  \"appSettings\": {\n    \"autostart\": false,\n    \"trayVisible\": false\n"
            "  }\n}");
}

}  // namespace
}  // namespace corvanta
