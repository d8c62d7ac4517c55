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

TEST(CloseRequest, HidesAndAlwaysCancelsTheClose) {
  for (bool hide_fails : {false, true}) {
    FakeDesktop desktop;
    desktop.window_visible = true;
    desktop.fail_window_ops = hide_fails;
    EXPECT_TRUE(on_close_request(desktop)) << "hide fails: " << hide_fails;
    EXPECT_EQ(desktop.calls, std::vector<std::string>{"hide"});
    EXPECT_EQ(desktop.window_visible, hide_fails);
  }
}

TEST(Reopen, BringsBackAHiddenOrMinimizedWindow) {
  FakeDesktop desktop;
  desktop.window_visible = true;
  ASSERT_TRUE(on_close_request(desktop));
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
