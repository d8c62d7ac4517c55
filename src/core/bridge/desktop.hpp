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

// The menu-bar item. Each change answers an error text when the platform refuses it.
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
// Window operations answer false when they fail; callers ignore that where failures are cosmetic.
class Desktop {
 public:
  virtual ~Desktop() = default;

  virtual bool has_main_window() = 0;
  virtual bool show_window() = 0;
  virtual bool hide_window() = 0;
  virtual bool unminimize_window() = 0;
  virtual bool focus_window() = 0;
  virtual bool minimize_window() { return false; }
  virtual WindowState window_state() { return {}; }

  // True while a status-notifier host (a panel that shows status items) is on the session bus;
  // without one, the status item is invisible and only the window reaches the application.
  virtual bool has_status_host() { return true; }

  virtual bool send_notification(const DesktopNotification&) { return false; }
  virtual void withdraw_notification(const std::string&) {}

  // Delivers an application event to every listener of the page.
  virtual bool emit_event(const std::string& name, const Json& payload) = 0;

  // The folder that holds app-tools/, install-daemon.sh and, when shipped, runtime/bin/node.
  virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;

  // Opens an address with the system's default handler; `done` runs on the main thread with the
  // outcome. Callers have already checked the address's scheme.
  using OpenDone = std::function<void(std::expected<void, std::string>)>;
  virtual void open_url(const std::string& url, OpenDone done) = 0;

  // Runs fn on the main thread (the thread of the event loop). Callable from any thread.
  virtual void post_to_main(std::function<void()> fn) = 0;

  virtual std::expected<std::unique_ptr<StatusItem>, std::string> create_status_item(
      const std::string& id, const std::vector<MenuEntry>& menu, const DotImage& icon,
      MenuHandler on_choice) = 0;

  // The macOS "regular" activation policy (Dock icon and menu bar); nothing to do elsewhere.
  virtual void set_activation_policy_regular() {}

  virtual void exit(int code) = 0;
};

}  // namespace corvanta
