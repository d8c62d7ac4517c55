#include "notifications.hpp"

#include <map>

namespace corvanta::gtk {

namespace {

// GLib forgets the withdrawal of a notification whose sending the server has not answered yet,
// and the notification then stays. That happens when the bus is still starting the server (as
// Plasma's at login, while its tray already shows the dot). So a withdrawal soon after a send is
// repeated every second until the bus must have answered (its own limit is 25 s); a repeat once
// GLib knows the notification closes it, the others do nothing.
constexpr gint64 kAnswerLimitUs = 26 * G_USEC_PER_SEC;
constexpr guint kRepeatMs = 1000;

struct Sent {
  gint64 at = 0;  // monotonic
  unsigned generation = 0;
};

// Main thread only, like GApplication's notification calls.
std::map<std::string, Sent>& sent_notifications() {
  static std::map<std::string, Sent> sent;
  return sent;
}

struct Repeat {
  GApplication* app;
  std::string id;
  unsigned generation;
};

gboolean repeat_withdrawal(gpointer data) {
  auto* repeat = static_cast<Repeat*>(data);
  const Sent& sent = sent_notifications()[repeat->id];
  // Sent again since: that one is not to be withdrawn.
  if (sent.generation != repeat->generation) return G_SOURCE_REMOVE;
  g_application_withdraw_notification(repeat->app, repeat->id.c_str());
  return g_get_monotonic_time() - sent.at > kAnswerLimitUs ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

using ShowTab = std::function<void(const std::string&)>;

void on_show_tab(GSimpleAction*, GVariant* target, gpointer data) {
  // A missing target or one of another type is ignored, because reading it as a string would be
  // invalid.
  if (target == nullptr || !g_variant_is_of_type(target, G_VARIANT_TYPE_STRING)) return;
  (*static_cast<ShowTab*>(data))(g_variant_get_string(target, nullptr));
}

}  // namespace

void add_show_tab_action(GApplication* app, ShowTab on_show_tab_choice) {
  GSimpleAction* action = g_simple_action_new(kShowTabAction, G_VARIANT_TYPE_STRING);
  auto* kept = new ShowTab(std::move(on_show_tab_choice));
  g_signal_connect_data(
      action, "activate", G_CALLBACK(on_show_tab), kept,
      [](gpointer data, GClosure*) { delete static_cast<ShowTab*>(data); }, GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  // The action map holds its own reference, so the local one is dropped.
  g_object_unref(action);
}

void add_quit_action(GApplication* app, std::function<void()> on_quit) {
  GSimpleAction* action = g_simple_action_new("quit", nullptr);
  auto* kept = new std::function<void()>(std::move(on_quit));
  g_signal_connect_data(
      action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
      }),
      kept, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  g_object_unref(action);
}

std::expected<void, std::string> send_notification(GApplication* app,
                                                   const DesktopNotification& notification,
                                                   const std::string& icon_name) {
  if (app == nullptr || !g_application_get_is_registered(app)) {
    return std::unexpected(std::string("应用尚未接入会话总线"));
  }
  GNotification* shown = g_notification_new(notification.title.c_str());
  g_notification_set_body(shown, notification.body.c_str());
  std::string action = std::string("app.") + kShowTabAction;
  g_notification_set_default_action_and_target(shown, action.c_str(), "s",
                                               notification.tab.c_str());
  // Some notification servers (xfce4-notifyd) act on no click without a labelled action: the same
  // action as a button.
  g_notification_add_button_with_target(shown, kOpenPanelLabel, action.c_str(), "s",
                                        notification.tab.c_str());
  GIcon* icon = g_themed_icon_new(icon_name.c_str());
  g_notification_set_icon(shown, icon);
  g_object_unref(icon);
  g_application_send_notification(app, notification.id.c_str(), shown);
  g_object_unref(shown);
  Sent& sent = sent_notifications()[notification.id];
  sent.at = g_get_monotonic_time();
  ++sent.generation;
  return {};
}

void withdraw_notification(GApplication* app, const std::string& id) {
  if (app == nullptr || !g_application_get_is_registered(app)) return;
  g_application_withdraw_notification(app, id.c_str());
  auto found = sent_notifications().find(id);
  if (found == sent_notifications().end()) return;
  if (g_get_monotonic_time() - found->second.at > kAnswerLimitUs) return;
  g_timeout_add_full(G_PRIORITY_DEFAULT, kRepeatMs, repeat_withdrawal,
                     new Repeat{G_APPLICATION(g_object_ref(app)), id, found->second.generation},
                     [](gpointer r) {
                       auto* repeat = static_cast<Repeat*>(r);
                       g_object_unref(repeat->app);
                       delete repeat;
                     });
}

}  // namespace corvanta::gtk
