#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/desktop.hpp"

namespace corvanta {
class Bridge;
}

namespace corvanta::testing {

// Records what the status item was told; a refusal can be scripted per operation.
class FakeStatusItem : public StatusItem {
 public:
  std::expected<void, std::string> set_icon(const DotImage& image) override;
  std::expected<void, std::string> set_label(const std::string& id,
                                             const std::string& label) override;
  std::expected<void, std::string> set_enabled(const std::string& id, bool enabled) override;
  std::expected<void, std::string> set_visible(bool visible) override;

  std::mutex mutex;
  std::vector<MenuEntry> menu;
  std::optional<DotImage> icon;
  std::map<std::string, std::string> labels;
  std::map<std::string, bool> enabled;
  bool visible = true;
  std::optional<std::string> refuse;  // when set, every change fails with this text
  std::vector<std::string> operations;
};

// A desktop without a display. Work posted to the main thread waits in a queue until the test
// runs it, so tests decide when the "main thread" turns.
class FakeDesktop : public Desktop {
 public:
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
  void set_activation_policy_regular() override;
  void exit(int code) override;

  // Runs queued main-thread work until `done` holds or the wait bound passes.
  bool run_main_until(const std::function<bool()>& done, int timeout_ms = 10000);
  std::size_t run_pending();

  std::mutex mutex;
  std::vector<std::string> calls;  // window operations, events and exits, in order
  std::vector<std::pair<std::string, Json>> events;
  bool window_exists = true;
  bool window_visible = false;
  bool window_minimized = false;
  bool window_focused = false;  // set by focus_window, cleared by hide and minimise
  bool status_host = true;
  // False plays Wayland: a minimised window is neither reported nor restorable, so minimise
  // requests only get recorded and the window stays "shown".
  bool minimized_reported = true;
  std::vector<DesktopNotification> notifications;  // sent, in order
  std::vector<std::string> withdrawn;              // notification ids
  bool refuse_notifications = false;
  bool fail_window_ops = false;  // the window manager ignores every window operation
  std::optional<std::filesystem::path> resources;
  std::vector<std::string> opened;
  std::optional<std::string> open_refusal;
  std::optional<std::string> status_item_error;
  FakeStatusItem* status_item = nullptr;  // owned by whoever created it
  MenuHandler menu_handler;
  std::optional<int> exit_code;

 protected:
  // The fake main thread is the one that made the desktop (the test's).
  bool on_main_thread() override { return std::this_thread::get_id() == main_thread_; }
  void show_window_impl() override;
  void hide_window_impl() override;
  void unminimize_window_impl() override;
  void focus_window_impl() override;
  void minimize_window_impl() override;
  WindowState window_state_impl() override;
  void emit_event_impl(const std::string& name, const Json& payload) override;
  // Records the address and answers on the fake main thread, refused when open_refusal is set.
  void open_url_impl(const std::string& url, OpenDone done) override;

 private:
  std::thread::id main_thread_ = std::this_thread::get_id();
  std::condition_variable posted_;
  std::deque<std::function<void()>> main_queue_;
};

// Calls through the bridge and turns the fake main thread until the reply arrives, then a little
// longer so that a second reply would be seen. Throws when there is no reply or more than one, so
// the calling test fails without needing a test framework here (benchmarks share this file).
CommandResult call_and_wait(Bridge& bridge, FakeDesktop& desktop, const std::string& name,
                            const Json& arguments);

}  // namespace corvanta::testing
