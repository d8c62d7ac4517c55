#include "app/notifications.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/commands.hpp"
#include "bridge/bridge.hpp"
#include "bridge/worker_pool.hpp"
#include "fake_desktop.hpp"

namespace corvanta {
namespace {

using testing::FakeDesktop;

TEST(NotificationFor, EachMomentHasItsIdTitleBodyAndTheHomeTab) {
  struct Case {
    std::string kind, detail, id, title, body;
  };
  const std::vector<Case> cases = {
      {"paired", "e2e 手机", "pairing", "新设备已接入", "📱 e2e 手机 已接入"},
      // The page's own fallback when the phone gave no name.
      {"paired", "", "pairing", "新设备已接入", "📱 手机 已接入"},
      {"network-down", "", "network", "组网已断开", "网络意外中断，手机暂时无法访问本机"},
      {"network-back", "ignored", "network", "组网已恢复", "已重新连接，手机可以接入了"},
      {"install-done", "", "install", "后台服务安装完成", "现在可以连接了"},
      {"install-failed", "已取消：未输入管理员密码", "install", "后台服务安装失败",
       "已取消：未输入管理员密码"},
      {"install-failed", "  ", "install", "后台服务安装失败", "安装没有完成，请打开面板重试"},
      {"upgrade-done", "", "install", "后台服务已升级", "新版本已在运行"},
      {"upgrade-failed", "", "install", "后台服务升级失败", "升级没有完成，请打开面板重试"},
  };
  // Every kind of the table has its texts here.
  for (std::string_view kind : notification_kinds()) {
    EXPECT_TRUE(std::ranges::any_of(cases, [&](const Case& c) { return c.kind == kind; })) << kind;
  }
  for (const Case& c : cases) {
    auto n = notification_for(c.kind, c.detail);
    ASSERT_TRUE(n.has_value()) << c.kind << ": " << n.error();
    EXPECT_EQ(n->id, c.id) << c.kind;
    EXPECT_EQ(n->title, c.title) << c.kind;
    EXPECT_EQ(n->body, c.body) << c.kind;
    EXPECT_EQ(n->tab, "home") << c.kind;
  }
}

TEST(NotificationFor, AHostileDetailShowsAsOnePlainShortLine) {
  struct Case {
    std::string detail, body;
  };
  const std::string eighty(80, 'x');
  // Markup characters become their full-width forms, line breaks and tabs become spaces, and each
  // invalid byte becomes one replacement character (EF BF BD). Up to 80 characters pass whole; the
  // 81st causes a cut to 80 plus an ellipsis. The last detail has 92 characters: the first 80 are
  // 40 letters and 40 spaces, and the spaces are dropped before the ellipsis is added.
  const std::vector<Case> cases = {
      // Notification servers may read markup in the body: none gets through.
      {"<b>Bob</b> & <a href='x'>", "📱 ＜b＞Bob＜/b＞ ＆ ＜a href='x'＞ 已接入"},
      {"line\nbreak\ttab\x7f", "📱 line break tab 已接入"},
      {"\xff\xfe", "📱 \xEF\xBF\xBD\xEF\xBF\xBD 已接入"},
      {eighty, "📱 " + eighty + " 已接入"},
      {eighty + "y", "📱 " + eighty + "… 已接入"},
      // Cut by characters, never inside one.
      {std::string(40, 'a') + std::string(50, ' ') + "📱📱",
       "📱 " + std::string(40, 'a') + "… 已接入"},
  };
  for (const Case& c : cases) {
    auto n = notification_for("paired", c.detail);
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(n->body, c.body);
  }
  // find returns a byte offset. The phone sign takes 4 bytes and the space 1, so the ellipsis must
  // start at 5 + 80 = 85.
  EXPECT_EQ(notification_for("paired", std::string(200, 'z'))->body.find("…"),
            std::string("📱 ").size() + 80);
}

TEST(NotificationFor, UnknownKindsAndOversizedDetailsAreRefusedInChinese) {
  for (const std::string kind : {"", "PAIRED", "paired ", "network", "<script>"}) {
    auto n = notification_for(kind, "");
    ASSERT_FALSE(n.has_value()) << kind;
    EXPECT_TRUE(n.error().starts_with("未知的通知类型：")) << n.error();
  }
  // The refusal lists the kinds there are: every one it names is taken, none is missing.
  const std::string refusal = notification_for("reboot", "").error();
  const std::string open = "（可用：";
  auto from = refusal.find(open);
  ASSERT_NE(from, std::string::npos) << refusal;
  std::string list = refusal.substr(from + open.size());
  ASSERT_TRUE(list.ends_with("）")) << refusal;
  list.resize(list.size() - std::string("）").size());
  std::vector<std::string> named;
  for (std::size_t at = 0, next; at <= list.size(); at = next + std::string("、").size()) {
    next = list.find("、", at);
    if (next == std::string::npos) next = list.size();
    named.push_back(list.substr(at, next - at));
  }
  const auto kinds = notification_kinds();
  EXPECT_EQ(named, std::vector<std::string>(kinds.begin(), kinds.end()));

  // The refusal quotes a hostile kind only in part.
  auto huge = notification_for(std::string(100000, 'k'), "");
  ASSERT_FALSE(huge.has_value());
  EXPECT_LT(huge.error().size(), 400u);

  EXPECT_TRUE(notification_for("paired", std::string(kMaxDetailBytes, 'a')).has_value());
  auto over = notification_for("paired", std::string(kMaxDetailBytes + 1, 'a'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "通知内容过长：最多 4096 字节");
}

// The user is looking at the panel only while it is shown, not minimised and focused; the
// installer's end counts only a closed or minimised window (its password prompt takes focus).
// Where a minimised window is not reported (Wayland), that rule would never fire: "not focused"
// counts for every kind there.
TEST(NotifyDesktop, SendsOnlyWhileTheUserIsAway) {
  const auto kinds = notification_kinds();
  struct Window {
    const char* label;
    bool visible, minimized, focused;
  };
  const std::vector<Window> windows = {{"focused", true, false, true},
                                       {"behind another window", true, false, false},
                                       {"minimised", true, true, false},
                                       {"hidden", false, false, false}};
  for (bool reported : {true, false}) {
    for (const Window& w : windows) {
      for (const std::string& kind : std::vector<std::string>(kinds.begin(), kinds.end())) {
        FakeDesktop desktop;
        desktop.minimized_reported = reported;
        desktop.window_visible = w.visible;
        // Unreported, a minimised window reads as shown, neither minimised nor focused.
        desktop.window_minimized = reported && w.minimized;
        desktop.window_focused = w.focused;
        bool installer = kind.starts_with("install") || kind.starts_with("upgrade");
        bool away = installer && reported ? (!w.visible || w.minimized) : !w.focused;
        std::string label = std::string(w.label) + " " + kind + (reported ? "" : " (Wayland)");
        auto answer = notify_desktop(desktop, kind, "x");
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, Json({{"shown", away}})) << label;
        EXPECT_EQ(desktop.notifications.size(), away ? 1u : 0u) << label;
        // Only a "back" seen by the user withdraws (the drop notice it makes stale).
        EXPECT_EQ(desktop.withdrawn.empty(), away || kind != "network-back") << label;
      }
    }
  }
}

TEST(NotifyDesktop, BackReplacesTheDropOrWithdrawsItWhileTheUserLooks) {
  FakeDesktop desktop;  // hidden
  ASSERT_TRUE(notify_desktop(desktop, "network-down", ""));
  ASSERT_TRUE(notify_desktop(desktop, "network-back", ""));
  ASSERT_EQ(desktop.notifications.size(), 2u);
  // The fake keeps both notices in its list, so the replacement shows only in the equal ids.
  EXPECT_EQ(desktop.notifications[0].id, desktop.notifications[1].id);

  FakeDesktop looking;
  // No drop was announced on this desktop, yet the withdrawal is still requested: it does not
  // depend on an earlier notice.
  looking.window_visible = looking.window_focused = true;
  ASSERT_TRUE(notify_desktop(looking, "network-back", ""));
  EXPECT_TRUE(looking.notifications.empty());
  EXPECT_EQ(looking.withdrawn, std::vector<std::string>{"network"});

  // A desktop without a notification service: no error, just not shown.
  FakeDesktop silent;
  silent.refuse_notifications = true;
  // The window is hidden, so the user counts as away and the false answer can only come from the
  // desktop's refusal.
  EXPECT_EQ(*notify_desktop(silent, "paired", "x"), Json({{"shown", false}}));
}

TEST(NotifyDesktop, QuitWithdrawsTheNetworkNoticeAndKeepsTheRest) {
  FakeDesktop desktop;  // hidden
  for (const char* kind : {"paired", "network-down", "install-done"}) {
    // All three must really be shown first, or the single withdrawal below would say nothing about
    // the two that stay.
    ASSERT_EQ(*notify_desktop(desktop, kind, "x"), Json({{"shown", true}})) << kind;
  }
  withdraw_passed_notifications(desktop);
  // The network's state is stale once the application is gone; a pairing and an installation
  // remain worth a click, which starts the application again.
  EXPECT_EQ(desktop.withdrawn, std::vector<std::string>{"network"});
}

TEST(NotifyDesktopCommand, DecodesItsArgumentsOnTheMainThread) {
  const CommandTable table = command_table();
  const Command* command = table.find("notify_desktop");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->mode, RunMode::MainThread);

  FakeDesktop desktop;
  WorkerPool pool;
  // The bridge is built from the three objects above. Declared last, it is destroyed first, while
  // they still exist.
  Bridge bridge(table, desktop, pool);
  auto call = [&](const Json& args) {
    return testing::call_and_wait(bridge, desktop, "notify_desktop", args);
  };
  EXPECT_EQ(*call({{"kind", "paired"}, {"detail", "Pixel"}}), Json({{"shown", true}}));
  ASSERT_EQ(desktop.notifications.size(), 1u);
  EXPECT_EQ(desktop.notifications[0].body, "📱 Pixel 已接入");

  // A well-formed call with an unknown kind passes the argument check and is refused by the notice
  // code, whose text reaches the caller.
  auto unknown = call({{"kind", "reboot"}, {"detail", ""}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().starts_with("未知的通知类型：reboot")) << unknown.error();
  // Both arguments are required and must be text. An empty detail is fine, as shown above, but a
  // missing or null one is not.
  for (const Json& bad :
       {Json::object(), Json({{"kind", "paired"}}), Json({{"kind", 1}, {"detail", ""}}),
        Json({{"kind", "paired"}, {"detail", nullptr}})}) {
    EXPECT_FALSE(call(bad).has_value()) << bad.dump();
  }
  // Still the one notice of the first call: no refused call reached the desktop.
  EXPECT_EQ(desktop.notifications.size(), 1u);
}

TEST(OpenPanelTab, ShowsTheWindowThenTellsThePageWhichTab) {
  // The tab name is checked against the known ones; an unknown or empty name opens "home" and is
  // not passed on to the page.
  for (const auto& [given, opened] :
       std::vector<std::pair<std::string, std::string>>{{"home", "home"},
                                                        {"settings", "settings"},
                                                        {"details", "details"},
                                                        {"nowhere", "home"},
                                                        {"", "home"}}) {
    FakeDesktop desktop;
    desktop.window_minimized = true;
    open_panel_tab(desktop, given);
    // The order matters: the window is shown and restored before it gets the focus, and the page
    // is told last.
    EXPECT_EQ(desktop.calls,
              (std::vector<std::string>{"show", "unminimize", "focus", "emit show-tab"}))
        << given;
    ASSERT_EQ(desktop.events.size(), 1u);
    EXPECT_EQ(desktop.events[0].second, Json(opened)) << given;
    EXPECT_TRUE(desktop.window_visible);
  }
  FakeDesktop windowless;
  // Without a window there is no page to tell, so the event must be left out.
  windowless.window_exists = false;
  open_panel_tab(windowless, "home");
  EXPECT_TRUE(windowless.events.empty());
}

}  // namespace
}  // namespace corvanta
