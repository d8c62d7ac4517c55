#include "app/lifecycle.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "fake_desktop.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using testing::FakeDesktop;

// A private runtime folder (XDG_RUNTIME_DIR) per test: the background notice's session mark
// lives there.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvanta-session-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    runtime_ = pattern;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old != nullptr) saved_ = old;
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ignored;
    fs::remove_all(runtime_, ignored);
  }
  fs::path runtime_;
  std::optional<std::string> saved_;
};

TEST(ShowMainWindow, ShowsThenUnminimizesThenFocuses) {
  FakeDesktop desktop;
  desktop.window_minimized = true;
  show_main_window(desktop);
  EXPECT_EQ(desktop.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_TRUE(desktop.window_visible);
  EXPECT_FALSE(desktop.window_minimized);
}

TEST(ShowMainWindow, RefusalsAreIgnoredAndEveryStepRuns) {
  FakeDesktop desktop;
  desktop.fail_window_ops = true;
  show_main_window(desktop);
  EXPECT_EQ(desktop.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST(ShowMainWindow, MissingWindowDoesNothing) {
  FakeDesktop desktop;
  desktop.window_exists = false;
  show_main_window(desktop);
  on_reopen(desktop);
  EXPECT_TRUE(desktop.calls.empty());
}

TEST_F(Session, CloseHidesWithAHostAndOtherwiseKeepsAWayBack) {
  struct Case {
    const char* label;
    bool host;
    bool minimized_reported;  // false: Wayland
    std::vector<std::string> calls;
    bool visible, minimized;
  };
  for (const Case& c : {
           Case{"host", true, true, {"hide"}, false, false},
           Case{"host, Wayland", true, false, {"hide"}, false, false},
           // The taskbar reaches a minimised window on X11.
           Case{"no host", false, true, {"minimize"}, true, true},
           // On Wayland the application could not bring a minimised window back: it hides, and
           // the notice says how to open it again.
           Case{"no host, Wayland", false, false, {"hide", "notify background"}, false, false},
       }) {
    fs::remove_all(runtime_ / "corvanta");
    FakeDesktop desktop;
    desktop.window_visible = true;
    desktop.status_host = c.host;
    desktop.minimized_reported = c.minimized_reported;
    on_close_request(desktop);
    EXPECT_EQ(desktop.calls, c.calls) << c.label;
    EXPECT_EQ(desktop.window_visible, c.visible) << c.label;
    EXPECT_EQ(desktop.window_minimized, c.minimized) << c.label;

    // A window manager that ignores the request leaves the window where it was; the page lives.
    FakeDesktop ignoring;
    ignoring.window_visible = true;
    ignoring.status_host = c.host;
    ignoring.minimized_reported = c.minimized_reported;
    ignoring.fail_window_ops = true;
    on_close_request(ignoring);
    EXPECT_TRUE(ignoring.window_visible) << c.label;
  }
}

TEST_F(Session, TheBackgroundNoticeComesOncePerLoginSession) {
  FakeDesktop first;
  first.status_host = false;
  first.minimized_reported = false;
  first.window_visible = true;
  on_close_request(first);
  show_main_window(first);
  on_close_request(first);
  ASSERT_EQ(first.notifications.size(), 1u);
  const DesktopNotification& notice = first.notifications[0];
  EXPECT_EQ(notice.title, "Corvanta 已在后台运行");
  EXPECT_NE(notice.body.find("应用列表"), std::string::npos) << notice.body;
  EXPECT_EQ(notice.tab, "home");

  // Another run in the same session says nothing; a new session (a new runtime folder) does.
  FakeDesktop second;
  EXPECT_FALSE(note_running_in_background(second, runtime_));
  EXPECT_TRUE(second.notifications.empty());
  fs::remove_all(runtime_ / "corvanta");
  EXPECT_TRUE(note_running_in_background(second, runtime_));
  EXPECT_EQ(second.notifications.size(), 1u);

  // An unusable runtime folder errs on the side of telling the user.
  fs::path blocked = runtime_ / "blocked";
  fs::create_directories(blocked);
  { std::ofstream(blocked / "corvanta") << "a file where the folder goes"; }
  FakeDesktop third;
  EXPECT_TRUE(note_running_in_background(third, blocked));
}

TEST_F(Session, StatusHostLeavingWhileTheWindowIsHiddenKeepsAWayBack) {
  struct Case {
    const char* label;
    bool present;
    bool visible;
    bool minimized_reported;
    std::vector<std::string> calls;
    bool minimized = false;
    bool visible_after = false;
  };
  for (const Case& c :
       {Case{"gone, window hidden", false, false, true, {"minimize", "show"}, false, true},
        Case{"gone, window shown", false, true, true, {}, false, true},
        Case{"back, window hidden", true, false, true, {"withdraw background"}},
        Case{"back, window shown", true, true, true, {"withdraw background"}, false, true},
        // Minimised only for want of a panel: the dot leads back now.
        Case{"back, window minimised", true, true, true, {"withdraw background", "hide"}, true},
        // The launcher is the way back on Wayland; the notice says so.
        Case{"gone, hidden, Wayland", false, false, false, {"notify background"}},
        Case{"gone, shown, Wayland", false, true, false, {}, false, true},
        Case{"back, hidden, Wayland", true, false, false, {"withdraw background"}}}) {
    fs::remove_all(runtime_ / "corvanta");
    FakeDesktop desktop;
    desktop.window_visible = c.visible;
    desktop.window_minimized = c.minimized;
    desktop.minimized_reported = c.minimized_reported;
    on_status_host_changed(desktop, c.present);
    EXPECT_EQ(desktop.calls, c.calls) << c.label;
    EXPECT_EQ(desktop.window_visible, c.visible_after) << c.label;
  }
  // Back to the rules with a status item: the next close hides again.
  FakeDesktop desktop;
  desktop.status_host = false;
  desktop.window_visible = true;
  on_close_request(desktop);
  desktop.status_host = true;
  on_status_host_changed(desktop, true);
  show_main_window(desktop);
  on_close_request(desktop);
  EXPECT_FALSE(desktop.window_visible);
  EXPECT_EQ(desktop.calls.back(), "hide");

  FakeDesktop windowless;
  windowless.window_exists = false;
  on_status_host_changed(windowless, false);
  EXPECT_TRUE(windowless.calls.empty());
}

TEST(Reopen, BringsBackAHiddenOrMinimizedWindow) {
  FakeDesktop desktop;
  desktop.window_visible = true;
  on_close_request(desktop);
  ASSERT_FALSE(desktop.window_visible);
  on_reopen(desktop);
  EXPECT_TRUE(desktop.window_visible);

  desktop.window_minimized = true;
  desktop.calls.clear();
  // Also when already visible: it is brought to the front and focused.
  on_reopen(desktop);
  EXPECT_FALSE(desktop.window_minimized);
  EXPECT_EQ(desktop.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

}  // namespace
}  // namespace corvanta
