#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace corvanta {

// 36 x 36 straight-alpha RGBA pixels, rows top to bottom.
struct DotImage {
  static constexpr int kSize = 36;
  std::vector<unsigned char> rgba;  // kSize * kSize * 4 bytes
};

struct MenuEntry {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
  bool is_separator() const { return id.empty(); }
};

// The menu-bar item. Each change answers an error text when it is refused. Made from another
// thread, a change is queued to the main thread: the answer then covers only what is known at
// once (the menu item exists), and a failure while applying it is reported on standard error.
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual std::expected<void, std::string> set_icon(const DotImage& image) = 0;
  virtual std::expected<void, std::string> set_label(const std::string& item_id,
                                                     const std::string& label) = 0;
  virtual std::expected<void, std::string> set_enabled(const std::string& item_id,
                                                       bool enabled) = 0;
  virtual std::expected<void, std::string> set_visible(bool visible) = 0;
};

using MenuHandler = std::function<void(const std::string& item_id)>;

// What the user sees of the window "main" right now.
struct WindowState {
  bool shown = false;      // mapped, possibly minimised
  bool minimized = false;  // on the taskbar only
  bool focused = false;    // has keyboard focus
};

// One desktop notification. A notification with the id of one still on screen replaces it;
// clicking it opens the panel on `tab`.
struct DesktopNotification {
  std::string id;
  std::string title;
  std::string body;
  std::string tab;
};

// The one narrow interface through which the core sees the desktop. The Linux shell (GTK,
// WebKitGTK, AppIndicator), a macOS shell, the command-line tool and the tests' fake implement it.
//
// The rules every platform shares live here, in the public operations: the window operations,
// emit_event and open_url act on the main thread (called from another thread they are queued
// there, which is why they cannot answer an outcome), and the window operations, its state and
// emit_event do nothing before the window exists. A platform implements only the protected
// `*_impl` operations, which run on the main thread with the window there (open_url's: on the
// main thread).
//
// Errors: window operations answer nothing, since no caller could act on a refusal (a window that
// did not move is cosmetic). Operations whose failure matters answer std::expected with the reason.
class Desktop {
 public:
  virtual ~Desktop() = default;

  virtual bool has_main_window() = 0;
  // Maps the window; one that is mapped already comes to the front.
  void show_window() { on_window(&Desktop::show_window_impl); }
  void hide_window() { on_window(&Desktop::hide_window_impl); }
  void unminimize_window() { on_window(&Desktop::unminimize_window_impl); }
  void focus_window() { on_window(&Desktop::focus_window_impl); }
  void minimize_window() { on_window(&Desktop::minimize_window_impl); }
  // Read where it is asked, on the main thread.
  WindowState window_state() { return has_main_window() ? window_state_impl() : WindowState{}; }
  // False where the platform neither reports a minimised window nor lets the application bring
  // one back (Wayland): `WindowState::minimized` then always reads false.
  virtual bool reports_minimized() { return true; }

  // True while a status-notifier host (a panel that shows status items) is on the session bus;
  // without one, the status item is invisible and only the window reaches the application.
  virtual bool has_status_host() { return true; }

  // Hands the notification to the desktop's notification service; answers why it could not.
  virtual std::expected<void, std::string> send_notification(const DesktopNotification&) {
    return std::unexpected(std::string("没有桌面通知服务"));
  }
  virtual void withdraw_notification(const std::string&) {}

  // Delivers an application event to every listener of the page.
  void emit_event(const std::string& name, const Json& payload) {
    if (!has_main_window()) return;
    on_main([this, name, payload] { emit_event_impl(name, payload); });
  }

  // The folder that holds app-tools/, install-daemon.sh and, when shipped, runtime/bin/node.
  virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;

  // Opens an address with the system's default handler; `done` runs on the main thread with the
  // outcome. Callers have already checked the address's scheme.
  using OpenDone = std::function<void(std::expected<void, std::string>)>;
  void open_url(const std::string& url, OpenDone done) {
    on_main([this, url, done = std::move(done)]() mutable { open_url_impl(url, std::move(done)); });
  }

  // Runs fn on the main thread (the thread of the event loop). Callable from any thread.
  virtual void post_to_main(std::function<void()> fn) = 0;

  virtual std::expected<std::unique_ptr<StatusItem>, std::string> create_status_item(
      const std::string& id, const std::vector<MenuEntry>& menu, const DotImage& icon,
      MenuHandler on_choice) = 0;

  // The macOS "regular" activation policy (Dock icon and menu bar); nothing to do elsewhere.
  virtual void set_activation_policy_regular() {}

  virtual void exit(int code) = 0;

 protected:
  // True on the thread of the event loop.
  virtual bool on_main_thread() = 0;

  virtual void show_window_impl() = 0;
  virtual void hide_window_impl() = 0;
  virtual void unminimize_window_impl() = 0;
  virtual void focus_window_impl() = 0;
  virtual void minimize_window_impl() {}
  virtual WindowState window_state_impl() { return {}; }
  virtual void emit_event_impl(const std::string& name, const Json& payload) = 0;
  virtual void open_url_impl(const std::string& url, OpenDone done) = 0;

 private:
  // Now on the main thread, otherwise queued there.
  void on_main(std::function<void()> fn) {
    if (on_main_thread()) {
      fn();
    } else {
      post_to_main(std::move(fn));
    }
  }
  void on_window(void (Desktop::*operation)()) {
    if (!has_main_window()) return;
    on_main([this, operation] { (this->*operation)(); });
  }
};

}  // namespace corvanta
