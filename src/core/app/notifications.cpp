#include "app/notifications.hpp"

#include <algorithm>
#include <array>

#include "app/lifecycle.hpp"
#include "base/utf8.hpp"
#include "product.hpp"

namespace corvanta {

namespace {

// When a moment is worth telling the user about.
enum class When {
  Away,    // the window is hidden, minimised or not focused
  Closed,  // the window is hidden or minimised
};

struct Moment {
  std::string_view kind;
  std::string_view id;
  std::string_view title;
  std::string_view body;      // "{}" stands for the detail
  std::string_view fallback;  // the detail when the page gave none
  When when;
};

// Pairing happens, the network shows and the installer lives on the home tab.
constexpr std::string_view kHomeTab = product::kPanelTabs[0];

constexpr std::array kMoments{
    Moment{"paired", "pairing", "新设备已接入", "📱 {} 已接入", "手机", When::Away},
    Moment{"network-down", "network", "组网已断开", "网络意外中断，手机暂时无法访问本机", "",
           When::Away},
    Moment{"network-back", "network", "组网已恢复", "已重新连接，手机可以接入了", "", When::Away},
    Moment{"install-done", "install", "后台服务安装完成", "现在可以连接了", "", When::Closed},
    Moment{"install-failed", "install", "后台服务安装失败", "{}", "安装没有完成，请打开面板重试",
           When::Closed},
    Moment{"upgrade-done", "install", "后台服务已升级", "新版本已在运行", "", When::Closed},
    Moment{"upgrade-failed", "install", "后台服务升级失败", "{}", "升级没有完成，请打开面板重试",
           When::Closed},
};

// A phone's name or an error can hold anything: on one line, no markup a notification server
// might interpret, and short enough to read at a glance.
constexpr std::size_t kShownScalars = 80;

std::string plain_line(std::string_view detail) {
  std::string text = utf8::decode_lossy(detail);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += ' ';
    } else if (c == '<') {
      out += "＜";
    } else if (c == '>') {
      out += "＞";
    } else if (c == '&') {
      out += "＆";
    } else {
      out += c;
    }
  }
  std::string trimmed(utf8::trim(out));
  std::string_view cut = utf8::first_scalars(trimmed, kShownScalars);
  if (cut.size() == trimmed.size()) return trimmed;
  return std::string(utf8::trim(cut)) + "…";
}

std::string fill(std::string_view pattern, const std::string& detail) {
  std::string out(pattern);
  auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, detail);
  return out;
}

const Moment* find_moment(std::string_view kind) {
  auto found = std::ranges::find(kMoments, kind, &Moment::kind);
  return found == kMoments.end() ? nullptr : &*found;
}

// Where the platform does not report a minimised window (Wayland), "not active" is the only sign
// of an absent user for every kind: the installer's rule would never fire there.
bool user_is_away(const WindowState& window, When when, bool minimized_reported) {
  bool out_of_sight = !window.shown || window.minimized;
  if (when == When::Closed && minimized_reported) return out_of_sight;
  return out_of_sight || !window.focused;
}

}  // namespace

std::vector<std::string_view> notification_kinds() {
  std::vector<std::string_view> kinds;
  for (const Moment& moment : kMoments) kinds.push_back(moment.kind);
  return kinds;
}

bool is_panel_tab(std::string_view tab) {
  return std::ranges::find(product::kPanelTabs, tab) != std::ranges::end(product::kPanelTabs);
}

std::expected<DesktopNotification, std::string> notification_for(std::string_view kind,
                                                                 std::string_view detail) {
  const Moment* moment = find_moment(kind);
  if (moment == nullptr) {
    std::string known;
    for (const Moment& each : kMoments) {
      known += (known.empty() ? "" : "、") + std::string(each.kind);
    }
    return std::unexpected("未知的通知类型：" + plain_line(kind.substr(0, 64)) + "（可用：" +
                           known + "）");
  }
  if (detail.size() > kMaxDetailBytes) {
    return std::unexpected("通知内容过长：最多 " + std::to_string(kMaxDetailBytes) + " 字节");
  }
  std::string shown = plain_line(detail);
  if (shown.empty()) shown = moment->fallback;
  return DesktopNotification{.id = std::string(moment->id),
                             .title = std::string(moment->title),
                             .body = fill(moment->body, shown),
                             .tab = std::string(kHomeTab)};
}

CommandResult notify_desktop(Desktop& desktop, const std::string& kind, const std::string& detail) {
  auto notification = notification_for(kind, detail);
  if (!notification) return fail(notification.error());
  const Moment& moment = *find_moment(kind);
  if (!user_is_away(desktop.window_state(), moment.when, desktop.reports_minimized())) {
    // The user is looking at the panel, which says it itself; an older drop notice is stale.
    if (kind == "network-back") desktop.withdraw_notification(notification->id);
    return Json{{"shown", false}};
  }
  return Json{{"shown", desktop.send_notification(*notification).has_value()}};
}

void open_panel_tab(Desktop& desktop, const std::string& tab) {
  show_main_window(desktop);
  desktop.emit_event(kShowTabEvent, Json(is_panel_tab(tab) ? tab : std::string(kHomeTab)));
}

void withdraw_passed_notifications(Desktop& desktop) {
  // The network's state is only true while the application runs; a pairing or an installation
  // stays worth reading after it.
  desktop.withdraw_notification("network");
}

}  // namespace corvanta
