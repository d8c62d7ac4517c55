/*
 * Reduces two inputs, the watcher's answer and the fallback flag, to one boolean, and runs the
 * callback when that boolean changes. The constructor takes a first answer by a blocking call;
 * after that, name changes and host signals either set the watcher's flag directly or start an
 * asynchronous question whose reply sets it. Signals, replies and retries share a generation
 * counter, so a reply overtaken by newer news is dropped.
 */
#include "status_host.hpp"

#include <memory>

namespace corvanta::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";
// A watcher that does not answer within this is as good as absent.
constexpr int kQueryTimeoutMs = 1000;
// A watcher can own its name before it serves its object (Plasma's kded module), and Plasma's
// never signals a host afterwards: a question that failed is asked again, for a while.
constexpr guint kRetryMs = 250;
constexpr unsigned kRetries = 20;

// Built anew for each call, since the call consumes the floating variant.
GVariant* property_question() {
  return g_variant_new("(ss)", kWatcherName, kHostProperty);
}

// Both callers demand a "(v)" reply, so the unpacking cannot mismatch; a value that is not a
// boolean counts as no host.
bool host_registered(GVariant* reply) {
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool registered =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value) == TRUE;
  g_variant_unref(value);
  return registered;
}

struct Question {
  StatusHostWatch* watch;
  unsigned generation;
};

}  // namespace

StatusHostWatch::StatusHostWatch(Changed on_change) : on_change_(std::move(on_change)) {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ == nullptr) return;  // no session bus: no panel can show a status item
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      property_question(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kQueryTimeoutMs,
      nullptr, nullptr);
  if (reply != nullptr) {
    // Stored without running the callback: the creator reads present(), and a later answer that
    // agrees stays silent.
    watcher_host_ = present_ = host_registered(reply);
    g_variant_unref(reply);
  }
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_signal, this, nullptr);
  // The watch also reports the present state of the name, so on_appeared asks again and catches a
  // host that came or went between the first answer and the subscription.
  watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                          on_appeared, on_vanished, this, nullptr);
}

StatusHostWatch::~StatusHostWatch() {
  if (retry_ != 0) g_source_remove(retry_);
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (bus_ != nullptr) {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

void StatusHostWatch::on_appeared(GDBusConnection*, const char*, const char*, gpointer self) {
  auto* watch = static_cast<StatusHostWatch*>(self);
  watch->retries_ = 0;
  watch->query();
}

void StatusHostWatch::on_vanished(GDBusConnection*, const char*, gpointer self) {
  auto* watch = static_cast<StatusHostWatch*>(self);
  if (watch->retry_ != 0) g_source_remove(watch->retry_);
  watch->retry_ = 0;
  // Voids a question still in flight, whose late answer could otherwise report a host after the
  // watcher has gone.
  ++watch->generation_;
  watch->set(false);
}

void StatusHostWatch::on_signal(GDBusConnection*, const char*, const char*, const char*,
                                const char* signal, GVariant*, gpointer self) {
  auto* watch = static_cast<StatusHostWatch*>(self);
  if (g_strcmp0(signal, "StatusNotifierHostRegistered") == 0) {
    // An older question may have been answered before this host registered; its "no" must not undo
    // this.
    ++watch->generation_;
    watch->set(true);
  } else if (g_strcmp0(signal, "StatusNotifierHostUnregistered") == 0) {
    // Another host may still be there: the watcher's property decides.
    watch->query();
  }
}

void StatusHostWatch::query() {
  if (retry_ != 0) g_source_remove(retry_);
  retry_ = 0;
  // With question 4 unanswered, a new one becomes 5, and the reply to 4 no longer matches.
  auto* question = new Question{this, ++generation_};
  g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         property_question(), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kQueryTimeoutMs, nullptr, on_reply,
                         question);
}

void StatusHostWatch::on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Question> question(static_cast<Question*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  bool registered = reply != nullptr && host_registered(reply);
  if (reply != nullptr) g_variant_unref(reply);
  StatusHostWatch* watch = question->watch;
  if (question->generation != watch->generation_) return;
  // When every question fails at once, 20 retries 250 ms apart span about 5 s; timeouts stretch
  // that. Meanwhile the watcher counts as having no host.
  if (reply == nullptr && watch->retries_ < kRetries) {
    ++watch->retries_;
    watch->retry_ = g_timeout_add(kRetryMs, on_retry, watch);
  }
  watch->set(registered);
}

gboolean StatusHostWatch::on_retry(gpointer self) {
  auto* watch = static_cast<StatusHostWatch*>(self);
  // This timer ends on return, so its id is forgotten before query() would try to remove it.
  watch->retry_ = 0;
  watch->query();
  return G_SOURCE_REMOVE;
}

void StatusHostWatch::set(bool watcher_host) {
  watcher_host_ = watcher_host;
  report();
}

void StatusHostWatch::set_fallback_embedded(bool embedded) {
  fallback_embedded_ = embedded;
  report();
}

void StatusHostWatch::report() {
  bool present = watcher_host_ || fallback_embedded_;
  // With a watcher host present, an embedded fallback changes nothing, and losing either one alone
  // is not reported.
  if (present == present_) return;
  present_ = present;
  if (on_change_) on_change_(present);
}

}  // namespace corvanta::gtk
