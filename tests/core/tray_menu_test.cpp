/*
 * Runs menu choices and tray creation against a fake desktop that records what was asked of it, so
 * a test can compare whole sequences of window operations, events and exit. The table calls
 * handle_menu_choice directly. The creation tests go through create_status_tray and then call the
 * handler it registered, which ties the real menu to the same handling.
 */
#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "app/startup.hpp"
#include "fake_desktop.hpp"
#include "tray/tray.hpp"

namespace corvanta {
namespace {

using testing::FakeDesktop;

// A row holds the complete expected call list, so an extra call fails as well as a missing one. An
// exit_code of nullopt means that no exit was requested.
struct ChoiceCase {
  const char* name;
  const char* item_id;
  bool window_exists;
  std::vector<std::string> calls;
  std::optional<int> exit_code;
};

class MenuChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(MenuChoice, ShowsEmitsOrQuits) {
  const auto& c = GetParam();
  FakeDesktop desktop;
  desktop.window_exists = c.window_exists;
  desktop.window_minimized = true;
  handle_menu_choice(desktop, c.item_id);
  EXPECT_EQ(desktop.calls, c.calls);
  EXPECT_EQ(desktop.exit_code, c.exit_code);
  // With no events this loop checks nothing; the comparison of calls above is what catches a
  // missing or unwanted event.
  for (const auto& [name, payload] : desktop.events) {
    EXPECT_EQ(name, "tray-action");
    EXPECT_EQ(payload, Json(c.item_id));  // the JSON string "connect" / "disconnect"
  }
}

const std::vector<std::string> kShow = {"show", "unminimize", "focus"};

// Takes the list by value, so kShow stays at three entries for the other rows, while then(kShow,
// "emit tray-action") has four.
std::vector<std::string> then(std::vector<std::string> calls, const std::string& last) {
  calls.push_back(last);
  return calls;
}

// The names become test name suffixes, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, MenuChoice,
    ::testing::Values(
        // The window comes forward before the page starts its flow.
        ChoiceCase{"connect", "connect", true, then(kShow, "emit tray-action"), std::nullopt},
        ChoiceCase{"disconnect", "disconnect", true, then(kShow, "emit tray-action"), std::nullopt},
        // Without the window nobody would hear the event.
        ChoiceCase{"connect_no_window", "connect", false, {}, std::nullopt},
        ChoiceCase{"open", "open", true, kShow, std::nullopt},
        ChoiceCase{"open_no_window", "open", false, {}, std::nullopt},
        ChoiceCase{"quit", "quit", true, {"exit 0"}, 0},
        ChoiceCase{"status_line", "status", true, {}, std::nullopt},
        ChoiceCase{"case_differs", "Quit", true, {}, std::nullopt},
        ChoiceCase{"empty", "", true, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MenuChoice, RefusedWindowOperationsStillReachThePage) {
  FakeDesktop desktop;
  desktop.fail_window_ops = true;
  handle_menu_choice(desktop, "disconnect");
  EXPECT_EQ(desktop.calls, then(kShow, "emit tray-action"));
  ASSERT_EQ(desktop.events.size(), 1u);
}

TEST(CreateTray, BuildsTheItemWithGrayDotMenuAndChoiceHandler) {
  FakeDesktop desktop;
  auto items = create_status_tray(desktop);
  ASSERT_TRUE(items.has_value()) << items.error();
  ASSERT_NE(desktop.status_item, nullptr);
  EXPECT_EQ((*items)->tray.get(), desktop.status_item);
  ASSERT_TRUE(desktop.status_item->icon.has_value());
  EXPECT_EQ(desktop.status_item->icon->rgba, dot_icon("offline").rgba);
  // Five labelled entries and two separators make seven.
  ASSERT_EQ(desktop.status_item->menu.size(), 7u);
  EXPECT_EQ(desktop.status_item->labels["status"], "状态：未连接");

  // The handler given to the platform is the menu's choice handling.
  ASSERT_TRUE(desktop.menu_handler);
  desktop.menu_handler("connect");
  // Only the last call matters here; the table above covers the window steps that come before it.
  EXPECT_EQ(desktop.calls.back(), "emit tray-action");
  desktop.menu_handler("quit");
  EXPECT_EQ(desktop.exit_code, 0);
}

TEST(CreateTray, PlatformRefusalIsTheSetupFailure) {
  FakeDesktop desktop;
  desktop.status_item_error = "无法创建菜单";
  auto items = create_status_tray(desktop);
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error(), "无法创建菜单");
}

}  // namespace
}  // namespace corvanta
