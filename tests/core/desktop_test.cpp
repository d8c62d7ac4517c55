/*
 * Checks when a desktop operation runs and when it is held back. One table of operations drives
 * three tests: called on the main thread an operation runs inside the call, called from another
 * thread it waits in the queue, and without a window the ones that need it do nothing. Each case
 * builds a fresh FakeDesktop and compares the whole list it recorded.
 */
#include "bridge/desktop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_desktop.hpp"

namespace corvanta {
namespace {

using testing::FakeDesktop;

struct Operation {
  const char* call;  // what the fake records when it runs
  std::function<void(Desktop&)> make;
  bool needs_window;
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> table = {
      {"show", [](Desktop& d) { d.show_window(); }, true},
      {"hide", [](Desktop& d) { d.hide_window(); }, true},
      {"unminimize", [](Desktop& d) { d.unminimize_window(); }, true},
      {"focus", [](Desktop& d) { d.focus_window(); }, true},
      {"minimize", [](Desktop& d) { d.minimize_window(); }, true},
      {"emit tab", [](Desktop& d) { d.emit_event("tab", Json("home")); }, true},
      {"open https://example.org/",
       [](Desktop& d) { d.open_url("https://example.org/", [](auto) {}); }, false},
  };
  return table;
}

// Opened addresses have their own list and are appended after the calls. The order between the two
// lists is lost, which does not matter while a case makes a single operation.
std::vector<std::string> recorded(FakeDesktop& desktop) {
  std::lock_guard lock(desktop.mutex);
  std::vector<std::string> seen = desktop.calls;
  for (const auto& url : desktop.opened) seen.push_back("open " + url);
  return seen;
}

TEST(DesktopRules, OnTheMainThreadAnOperationRunsAtOnce) {
  for (const auto& op : operations()) {
    FakeDesktop desktop;
    op.make(desktop);
    EXPECT_EQ(recorded(desktop), (std::vector<std::string>{op.call})) << op.call;
  }
}

TEST(DesktopRules, FromAnotherThreadAnOperationWaitsForTheMainThread) {
  for (const auto& op : operations()) {
    FakeDesktop desktop;
    // Joining first gives the next check its meaning: the operation has returned, so an empty
    // record means queued and not still running.
    std::thread([&] { op.make(desktop); }).join();
    EXPECT_TRUE(recorded(desktop).empty()) << op.call << " ran off the main thread";
    desktop.run_pending();
    EXPECT_EQ(recorded(desktop), (std::vector<std::string>{op.call})) << op.call;
  }
}

TEST(DesktopRules, BeforeTheWindowExistsWindowOperationsDoNothing) {
  for (const auto& op : operations()) {
    for (bool other_thread : {false, true}) {
      FakeDesktop desktop;
      desktop.window_exists = false;
      // Set against the defaults, so the false values read at the end must come from the missing
      // window and not from the fake's own flags.
      desktop.window_visible = true;
      desktop.window_focused = true;
      if (other_thread) {
        std::thread([&] { op.make(desktop); }).join();
      } else {
        op.make(desktop);
      }
      desktop.run_pending();
      auto expected =
          op.needs_window ? std::vector<std::string>{} : std::vector<std::string>{op.call};
      EXPECT_EQ(recorded(desktop), expected) << op.call << (other_thread ? " (queued)" : "");
      WindowState state = desktop.window_state();
      EXPECT_FALSE(state.shown || state.minimized || state.focused) << op.call;
    }
  }
}

}  // namespace
}  // namespace corvanta
