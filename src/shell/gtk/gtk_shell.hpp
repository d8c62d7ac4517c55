#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/manifest.hpp"
#include "bridge/desktop.hpp"
#include "bridge/page_channel.hpp"

namespace corvanta {
class Bridge;
}

namespace corvanta::gtk {

class StatusHostWatch;

struct ShellOptions {
  std::span<const EmbeddedFile> page;
  std::string content_security_policy;
  std::string application_id;
  // Driven by WebKitWebDriver: the web view is handed to the automation session.
  bool automation = false;
  // A unique application hands a second launch to the running instance as a reopen. Runs
  // under automation are normally not unique, so the driver's launch never just activates
  // an instance that is already running.
  bool unique = true;
  // Started by the session bus (D-Bus activation): the call that started it comes as an
  // activation or an action, and no activation is the launch itself.
  bool service = false;
};

// The Linux desktop: a GtkApplication with one window holding a WebKitGTK view of the
// embedded page, an AppIndicator status item, desktop notifications, and the page channel to
// the bridge.
class GtkShell final : public Desktop {
 public:
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // The page's commands go to this bridge; set it before run().
  void set_bridge(Bridge* bridge) { channel_.set_bridge(bridge); }

  // Runs the event loop until the application quits and answers the exit code. `on_launched`
  // runs once on the main thread after the hidden window exists, when the page commits or after
  // kLaunchFallbackMs, whichever comes first. A failure to set up (the
  // resource folder, the web data folders, the hook's own error) prints the setup-failure
  // message on standard error and answers 1.
  // A page commits 90-140 ms after it is asked for on two cores; a web process that hangs or
  // dies before that still gets its window and status item.
  static constexpr guint kLaunchFallbackMs = 400;
  using LaunchHook = std::function<std::expected<void, std::string>()>;
  int run(LaunchHook on_launched);

  bool has_main_window() override;
  bool reports_minimized() override;
  bool has_status_host() override;
  std::expected<void, std::string> send_notification(
      const DesktopNotification& notification) override;
  void withdraw_notification(const std::string& id) override;
  std::expected<std::filesystem::path, std::string> resource_dir() override;
  void post_to_main(std::function<void()> fn) override;
  std::expected<std::unique_ptr<StatusItem>, std::string> create_status_item(
      const std::string& id, const std::vector<MenuEntry>& menu, const DotImage& icon,
      MenuHandler on_choice) override;
  void exit(int code) override;

 protected:
  bool on_main_thread() override;
  void show_window_impl() override;
  void hide_window_impl() override;
  void unminimize_window_impl() override;
  void focus_window_impl() override;
  void minimize_window_impl() override;
  WindowState window_state_impl() override;
  void emit_event_impl(const std::string& name, const Json& payload) override;
  void open_url_impl(const std::string& url, OpenDone done) override;

 private:
  static void on_startup(GApplication* app, gpointer self);
  static void on_activate(GApplication* app, gpointer self);

  std::expected<void, std::string> start_up();
  void finish_launch();
  void quit_with(int code);

  ShellOptions options_;
  PageChannel channel_;
  LaunchHook on_launched_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool launched_ = false;  // the first activation is the launch itself
  bool set_up_ = false;    // on_launched_ has run (or there is none)
  guint launch_timer_ = 0;
  bool wayland_ = false;
  std::optional<int> exit_code_;
  std::unique_ptr<StatusHostWatch> status_host_;
  std::vector<std::filesystem::path> icon_folders_;  // of the status items created, main thread
};

}  // namespace corvanta::gtk
