#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/manifest.hpp"
#include "bridge/bridge.hpp"
#include "desktop.hpp"

namespace corvanta::gtk {

// The page's origin: a custom scheme served from the embedded files.
inline constexpr const char* kPageScheme = "corvanta";
inline constexpr const char* kPageOrigin = "corvanta://main";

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
};

// The Linux desktop: a GtkApplication with one window holding a WebKitGTK view of the
// embedded page, an AppIndicator status item, and the page bridge.
class GtkShell final : public Desktop {
 public:
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // The page's commands go to this bridge; set it before run().
  void set_bridge(Bridge* bridge) { bridge_ = bridge; }

  // Runs the event loop until the application quits and answers the exit code. `on_launched`
  // runs once on the main thread after the hidden window exists; an error text stops the
  // process with that message on standard error.
  using LaunchHook = std::function<std::expected<void, std::string>()>;
  int run(LaunchHook on_launched);

  bool has_main_window() override;
  bool show_window() override;
  bool hide_window() override;
  bool unminimize_window() override;
  bool focus_window() override;
  bool emit_event(const std::string& name, const Json& payload) override;
  std::expected<std::filesystem::path, std::string> resource_dir() override;
  void post_to_main(std::function<void()> fn) override;
  std::expected<std::unique_ptr<StatusItem>, std::string> create_status_item(
      const std::string& id, const std::vector<MenuEntry>& menu, const DotImage& icon,
      MenuHandler on_choice) override;
  void exit(int code) override;

 private:
  struct PendingCall;

  static void on_startup(GApplication* app, gpointer self);
  static void on_activate(GApplication* app, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession* session, gpointer self);
  static void on_view_close(WebKitWebView* view, gpointer self);

  void create_window();
  WebKitWebView* create_web_view();
  void handle_message(const std::string& text, std::shared_ptr<PendingCall> call);
  void open_url(const std::string& url, std::shared_ptr<PendingCall> call);
  void quit_with(int code);

  ShellOptions options_;
  std::string nonce_;
  Bridge* bridge_ = nullptr;
  LaunchHook on_launched_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool launched_ = false;    // the first activation is the launch itself
  bool setup_done_ = false;  // the page's commands wait for the setup hook
  std::deque<std::function<void()>> waiting_calls_;
  std::optional<int> exit_code_;
  std::vector<std::filesystem::path> icon_folders_;  // of the status items created, main thread
};

}  // namespace corvanta::gtk
