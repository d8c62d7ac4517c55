#pragma once

#include <gio/gio.h>

#include <functional>

namespace corvanta::gtk {

// Whether a panel shows the status item: the status-notifier watcher owns its name and reports
// a registered host, or a tray embeds the item's fallback icon. Followed through the name's owner
// and the watcher's host signals; every change is reported on the main thread.
class StatusHostWatch {
 public:
  using Changed = std::function<void(bool present)>;

  // Asks the bus once before returning (bounded), so the start already knows.
  explicit StatusHostWatch(Changed on_change);
  ~StatusHostWatch();
  StatusHostWatch(const StatusHostWatch&) = delete;
  StatusHostWatch& operator=(const StatusHostWatch&) = delete;

  bool present() const { return present_; }
  // A tray showing the status item's fallback icon (XEmbed) counts as a host too.
  void set_fallback_embedded(bool embedded);

 private:
  static void on_appeared(GDBusConnection*, const char*, const char*, gpointer self);
  static void on_vanished(GDBusConnection*, const char*, gpointer self);
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                        GVariant*, gpointer self);
  static void on_reply(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean on_retry(gpointer self);

  void query();
  void set(bool watcher_host);
  void report();

  Changed on_change_;
  GDBusConnection* bus_ = nullptr;
  guint watch_ = 0;
  guint subscription_ = 0;
  unsigned generation_ = 0;  // answers to older questions are dropped
  guint retry_ = 0;          // a question asked again after the watcher could not answer
  unsigned retries_ = 0;     // since the watcher's name last appeared
  bool watcher_host_ = false;
  bool fallback_embedded_ = false;
  bool present_ = false;  // what was last reported
};

}  // namespace corvanta::gtk
