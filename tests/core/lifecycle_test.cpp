#include "app/lifecycle.hpp"

#include <gtest/gtest.h>

#include "fake_desktop.hpp"

namespace corvanta {
namespace {

using testing::FakeDesktop;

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

TEST(CloseRequest, HidesOrMinimisesAndAlwaysCancelsTheClose) {
  for (bool host : {true, false}) {
    for (bool refused : {false, true}) {
      FakeDesktop desktop;
      desktop.window_visible = true;
      desktop.status_host = host;
      desktop.fail_window_ops = refused;
      std::string label = std::string(host ? "host" : "no host") + (refused ? ", refused" : "");
      (void)on_close_request(desktop);
      // With a status item on the panel the window goes; without one it stays on the taskbar.
      EXPECT_EQ(desktop.calls, std::vector<std::string>{host ? "hide" : "minimize"}) << label;
      EXPECT_EQ(desktop.window_visible, !host || refused) << label;
      EXPECT_EQ(desktop.window_minimized, !host && !refused) << label;
    }
  }
}

TEST(StatusHost, LeavingWhileTheWindowIsHiddenBringsItBackMinimised) {
  struct Case {
    const char* label;
    bool present;
    bool visible;
    std::vector<std::string> calls;
  };
  for (const Case& c : {Case{"gone, window hidden", false, false, {"minimize", "show"}},
                        Case{"gone, window shown", false, true, {}},
                        Case{"back, window hidden", true, false, {}}}) {
    FakeDesktop desktop;
    desktop.window_visible = c.visible;
    on_status_host_changed(desktop, c.present);
    EXPECT_EQ(desktop.calls, c.calls) << c.label;
    EXPECT_EQ(desktop.window_visible, c.visible || !c.calls.empty()) << c.label;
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
  (void)on_close_request(desktop);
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
