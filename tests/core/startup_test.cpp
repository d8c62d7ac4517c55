/*
 * Checks how the autostart argument is recognised and what run_setup does to the desktop at
 * launch. Tests hand run_setup a FakeDesktop, which logs the calls it gets in order, and a Bridge
 * built from the command table, that desktop and a WorkerPool, then compare the log, the window
 * state and the status item with what they expect. The Setup fixture points HOME and two XDG
 * folders at a temporary folder. update() sends update_tray through the bridge to find out whether
 * the status item can be reached.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/commands.hpp"
#include "fake_desktop.hpp"
#include "settings/login_agent.hpp"
#include "tray/tray.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using testing::FakeDesktop;

TEST(AutostartFlag, OnlyTheWholeArgumentByteForByteCounts) {
  struct Case {
    std::vector<std::string> args;
    bool flag;
  };
  // "--autostart" has 11 bytes, so the last case, built with length 12, ends in a zero byte.
  // Compared as a C string it would match; compared at full length it must not.
  const std::vector<Case> cases = {
      {{"corvanta", "--autostart"}, true},
      {{"--autostart"}, true},
      {{"corvanta", "--verbose", "--autostart", "x"}, true},
      {{"corvanta"}, false},
      {{}, false},
      {{"corvanta", "--autostart=1"}, false},
      {{"corvanta", "-autostart"}, false},
      {{"corvanta", "--AUTOSTART"}, false},
      {{"corvanta", "--Autostart"}, false},
      {{"corvanta", "--autostart "}, false},
      {{"corvanta", "--autostartx"}, false},
      {{"corvanta", "autostart"}, false},
      {{"corvanta", std::string("--autostart\0", 12)}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(has_autostart_flag(c.args), c.flag) << shown;
  }
}

// Each test gets its own home folder, so the preferences and the login agent file it reads
// and writes are its own.
class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvanta-startup-XXXXXX";
    // mkdtemp fills in the X characters in place, so pattern must be a writable array. If this
    // ASSERT fails, the test body does not run against the real home folder.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    save("HOME", home_);
    save("XDG_CONFIG_HOME", home_ / ".config");
    // The background notice's session mark goes here.
    save("XDG_RUNTIME_DIR", home_ / "runtime");
  }
  void TearDown() override {
    // nullopt marks a variable that was not set, which is not the same as an empty one. Entries
    // are replayed in the order saved, so save each name once: a second entry would bring back the
    // test's own value.
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(home_, ignored);
  }

  void save(const std::string& name, const fs::path& value) {
    const char* old = std::getenv(name.c_str());
    // Copies the old value before setenv, which may invalidate the pointer that getenv returned.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

  void write_config(const std::string& text) {
    fs::create_directories(home_ / ".corvanta");
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // run_setup reads it.
    std::ofstream(home_ / ".corvanta" / "config.json") << text;
  }

  fs::path home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

CommandTable tray_table() {
  CommandTable table = command_table();
  return table;
}

// The callback fills a local, so only an answer given before call returns counts. Without one the
// result is a failure, which callers can check like any other.
CommandResult update(Bridge& bridge) {
  std::optional<CommandResult> answer;
  bridge.call(
      "update_tray",
      {{"state", "p2p"}, {"statusText", "P2P 直连"}, {"connected", true}, {"daemonOk", true}},
      [&](CommandResult result) { answer = std::move(result); });
  return answer.value_or(fail("no synchronous answer"));
}

TEST_F(Setup, ShowsAndFocusesTheWindowUnlessStartedWithTheFlag) {
  enum class Start { ShownFocused, Hidden, Minimized, InBackground };
  struct Case {
    std::vector<std::string> args;
    bool host;
    Start start;
    bool wayland = false;
  };
  // A plain start shows and focuses the window whether or not there is a status host. With
  // `--autostart` the host decides: Hidden if there is one, otherwise Minimized, or InBackground
  // on Wayland. Near misses of the flag count as a plain start.
  for (const Case& c :
       {Case{{"corvanta"}, true, Start::ShownFocused},
        Case{{"corvanta", "--autostart"}, true, Start::Hidden},
        Case{{"corvanta", "--autostart=1"}, true, Start::ShownFocused},
        Case{{"corvanta", "-autostart"}, true, Start::ShownFocused},
        Case{{"corvanta", "--AUTOSTART"}, true, Start::ShownFocused},
        // Without a panel for the status item, the taskbar is the way back.
        Case{{"corvanta"}, false, Start::ShownFocused},
        Case{{"corvanta", "--autostart"}, false, Start::Minimized},
        // Wayland cannot start a window minimised: none shows, a notice says how to open it.
        Case{{"corvanta", "--autostart"}, false, Start::InBackground, true},
        Case{{"corvanta", "--autostart"}, true, Start::Hidden, true},
        Case{{"corvanta"}, false, Start::ShownFocused, true},
        // Started by the session bus: the call that started it shows the window if it asks to.
        Case{{"corvanta", "--gapplication-service"}, true, Start::Hidden},
        Case{{"corvanta", "--gapplication-service"}, false, Start::Hidden, true}}) {
    const std::string label =
        c.args.back() + (c.host ? "" : " without a status host") + (c.wayland ? ", Wayland" : "");
    std::error_code ignored;
    fs::remove_all(home_ / "runtime", ignored);
    const CommandTable table = tray_table();
    FakeDesktop desktop;
    desktop.status_host = c.host;
    desktop.minimized_reported = !c.wayland;
    WorkerPool pool;
    Bridge bridge(table, desktop, pool);
    auto items = run_setup(desktop, bridge, c.args);
    ASSERT_TRUE(items.has_value()) << label << ": " << items.error();
    // The log is compared whole, so order matters and an extra call fails. Hidden adds nothing to
    // these two; Minimized gives activation_policy, create_status_item, minimize, show.
    std::vector<std::string> expected = {"activation_policy", "create_status_item"};
    // The start shows and focuses; it does not un-minimize.
    if (c.start == Start::ShownFocused) expected.insert(expected.end(), {"show", "focus"});
    // Minimised before it is mapped, so it never flashes up; never focused.
    if (c.start == Start::Minimized) expected.insert(expected.end(), {"minimize", "show"});
    if (c.start == Start::InBackground) expected.push_back("notify background");
    EXPECT_EQ(desktop.calls, expected) << label;
    bool shown = c.start == Start::ShownFocused || c.start == Start::Minimized;
    EXPECT_EQ(desktop.window_visible, shown) << label;
    EXPECT_EQ(desktop.window_minimized, c.start == Start::Minimized) << label;
    // The status item exists and is registered either way.
    EXPECT_EQ((*items)->tray.get(), desktop.status_item) << label;
    EXPECT_TRUE(desktop.status_item->visible) << label;
    EXPECT_TRUE(update(bridge).has_value()) << label;
  }
}

TEST_F(Setup, StatusItemIsRegisteredBeforeTheWindowIsShown) {
  // The page may call update_tray as soon as the window is visible.
  class Probe : public FakeDesktop {
   public:
    // The bridge is built from the desktop, so this can be set only once both exist.
    Bridge* bridge = nullptr;
    std::optional<CommandResult> answer_while_showing;

   protected:
    void show_window_impl() override {
      // Asks before the base class shows the window. If the status item were registered after the
      // show, this answer would be a failure.
      if (bridge != nullptr) answer_while_showing = update(*bridge);
      FakeDesktop::show_window_impl();
    }
  };
  const CommandTable table = tray_table();
  Probe desktop;
  WorkerPool pool;
  Bridge bridge(table, desktop, pool);
  desktop.bridge = &bridge;
  auto items = run_setup(desktop, bridge, {"corvanta"});
  ASSERT_TRUE(items.has_value()) << items.error();
  ASSERT_TRUE(desktop.answer_while_showing.has_value());
  EXPECT_TRUE(desktop.answer_while_showing->has_value()) << desktop.answer_while_showing->error();
  EXPECT_EQ(desktop.status_item->labels["status"], "状态：P2P 直连");
}

TEST_F(Setup, TrayVisibleFalseHidesTheItemAndStillShowsTheWindow) {
  // A refused hide is ignored like any other cosmetic failure.
  class RefusingHide : public FakeDesktop {
   public:
    std::expected<std::unique_ptr<StatusItem>, std::string> create_status_item(
        const std::string& id, const std::vector<MenuEntry>& menu, const DotImage& icon,
        MenuHandler on_choice) override {
      // The base call must come first: it creates the item and sets status_item, which the next
      // line uses.
      auto item = FakeDesktop::create_status_item(id, menu, icon, std::move(on_choice));
      if (item && refuse) status_item->refuse = "无法隐藏";
      return item;
    }
    bool refuse = false;
  };
  struct Case {
    const char* config;  // nullptr: no file
    bool refuse_hide;
    bool visible;
  };
  // Only a stored boolean false hides the item. The text "false", broken JSON and a missing file
  // leave it visible, and so does a refused hide.
  for (const Case& c : {Case{R"({"appSettings":{"trayVisible":false}})", false, false},
                        Case{R"({"appSettings":{"trayVisible":false}})", true, true},
                        Case{R"({"appSettings":{"trayVisible":true}})", false, true},
                        Case{R"({"appSettings":{"trayVisible":"false"}})", false, true},
                        Case{"not json", false, true}, Case{nullptr, false, true}}) {
    const std::string label = c.config ? c.config : "(no file)";
    std::error_code ignored;
    // Removes the previous case's file; otherwise the nullptr case would find "not json" there
    // instead of no file.
    fs::remove(home_ / ".corvanta" / "config.json", ignored);
    if (c.config) write_config(c.config);
    const CommandTable table = tray_table();
    RefusingHide desktop;
    desktop.refuse = c.refuse_hide;
    WorkerPool pool;
    Bridge bridge(table, desktop, pool);
    auto items = run_setup(desktop, bridge, {"corvanta"});
    ASSERT_TRUE(items.has_value()) << label << ": " << items.error();
    EXPECT_EQ(desktop.status_item->visible, c.visible) << label;
    EXPECT_TRUE(desktop.window_visible) << label;
  }
}

TEST_F(Setup, StatusItemFailureStopsSetupBeforeTheWindowIsShown) {
  const CommandTable table = tray_table();
  FakeDesktop desktop;
  desktop.status_item_error = "无法创建状态栏图标";
  WorkerPool pool;
  Bridge bridge(table, desktop, pool);
  auto items = run_setup(desktop, bridge, {"corvanta"});
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error(), "无法创建状态栏图标");
  // The log ends at the call that failed, so neither show nor focus was tried. update_tray fails
  // below because no status item was registered.
  EXPECT_EQ(desktop.calls, (std::vector<std::string>{"activation_policy", "create_status_item"}));
  EXPECT_FALSE(desktop.window_visible);
  EXPECT_FALSE(update(bridge).has_value());
}

TEST_F(Setup, RefusedWindowOperationsAndAMissingWindowAreNotErrors) {
  for (bool window_exists : {true, false}) {
    const CommandTable table = tray_table();
    FakeDesktop desktop;
    desktop.window_exists = window_exists;
    desktop.fail_window_ops = true;
    WorkerPool pool;
    Bridge bridge(table, desktop, pool);
    auto items = run_setup(desktop, bridge, {"corvanta"});
    ASSERT_TRUE(items.has_value()) << items.error();
    std::vector<std::string> expected = {"activation_policy", "create_status_item"};
    // With a window, focus is still tried after show was refused, so one refusal does not end the
    // sequence. Without a window neither call is logged, and setup succeeds all the same.
    if (window_exists) expected.insert(expected.end(), {"show", "focus"});
    EXPECT_EQ(desktop.calls, expected) << "window exists: " << window_exists;
  }
}

TEST_F(Setup, LoginEntryIsSynchronisedFirstAndItsFailureIgnored) {
  // Records whether the login entry was already in place when the status item was made.
  class Probe : public FakeDesktop {
   public:
    std::expected<std::unique_ptr<StatusItem>, std::string> create_status_item(
        const std::string& id, const std::vector<MenuEntry>& menu, const DotImage& icon,
        MenuHandler on_choice) override {
      // Taken at the moment the item is created, so true means the login entry was written
      // earlier. The optional stays empty if creation is never reached, which differs from finding
      // no entry.
      agent_present = fs::exists(agent);
      return FakeDesktop::create_status_item(id, menu, icon, std::move(on_choice));
    }
    fs::path agent;
    std::optional<bool> agent_present;
  };
  const fs::path agent = home_ / ".config/autostart/com.corvanta.app.desktop";
  for (bool agent_writable : {true, false}) {
    std::error_code ignored;
    // Clears what the previous round left: a plain file cannot take the name while the folder is
    // still there.
    fs::remove_all(home_ / ".config", ignored);
    // A plain file where the folder should be makes the entry unwritable.
    if (!agent_writable) std::ofstream(home_ / ".config") << "in the way";
    const CommandTable table = tray_table();
    Probe desktop;
    desktop.agent = agent;
    WorkerPool pool;
    Bridge bridge(table, desktop, pool);
    auto items = run_setup(desktop, bridge, {"corvanta"});
    ASSERT_TRUE(items.has_value()) << items.error();
    ASSERT_TRUE(desktop.agent_present.has_value());
    // With a plain file at `.config`, no path below it can exist, so the second round expects
    // false while setup still succeeds.
    EXPECT_EQ(*desktop.agent_present, agent_writable);
    EXPECT_TRUE(desktop.window_visible) << "agent writable: " << agent_writable;
    EXPECT_TRUE(update(bridge).has_value());
  }
}

}  // namespace
}  // namespace corvanta
