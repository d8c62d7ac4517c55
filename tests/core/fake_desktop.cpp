/*
 * Plays the desktop and its status item in memory. Requests append to lists and change plain flags
 * under a mutex, and a refused icon or notification is still recorded. Work for the main thread
 * goes through post_to_main into a queue that moves only when a test calls run_pending or
 * run_main_until. call_and_wait builds on that queue to turn a bridge call into a plain return
 * value.
 */
#include "fake_desktop.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>

#include "bridge/bridge.hpp"

namespace corvanta::testing {

namespace {
std::expected<void, std::string> refusal(const std::optional<std::string>& refuse) {
  if (refuse) return std::unexpected(*refuse);
  return {};
}
}  // namespace

// The operations list holds attempts, while icon holds the last image accepted: after a refusal
// the list has grown and the icon is unchanged. The setters below keep the same order.
std::expected<void, std::string> FakeStatusItem::set_icon(const DotImage& image) {
  std::lock_guard lock(mutex);
  operations.push_back("icon");
  if (refuse) return refusal(refuse);
  icon = image;
  return {};
}

std::expected<void, std::string> FakeStatusItem::set_label(const std::string& id,
                                                           const std::string& label) {
  std::lock_guard lock(mutex);
  operations.push_back("label " + id);
  if (refuse) return refusal(refuse);
  labels[id] = label;
  return {};
}

std::expected<void, std::string> FakeStatusItem::set_enabled(const std::string& id, bool on) {
  std::lock_guard lock(mutex);
  operations.push_back("enabled " + id);
  if (refuse) return refusal(refuse);
  enabled[id] = on;
  return {};
}

std::expected<void, std::string> FakeStatusItem::set_visible(bool on) {
  std::lock_guard lock(mutex);
  operations.push_back(on ? "show" : "hide");
  if (refuse) return refusal(refuse);
  visible = on;
  return {};
}

bool FakeDesktop::has_main_window() {
  return window_exists;
}

void FakeDesktop::show_window_impl() {
  std::lock_guard lock(mutex);
  calls.push_back("show");
  if (fail_window_ops) return;
  window_visible = true;
}

// Focus falls together with visibility, but window_minimized is left alone: a window minimized and
// then hidden is still minimized when shown again, and focus_window_impl gives it no focus until
// it is unminimized.
void FakeDesktop::hide_window_impl() {
  std::lock_guard lock(mutex);
  calls.push_back("hide");
  if (fail_window_ops) return;
  window_visible = false;
  window_focused = false;
}

void FakeDesktop::unminimize_window_impl() {
  std::lock_guard lock(mutex);
  calls.push_back("unminimize");
  if (fail_window_ops) return;
  window_minimized = false;
}

void FakeDesktop::focus_window_impl() {
  std::lock_guard lock(mutex);
  calls.push_back("focus");
  if (fail_window_ops) return;
  // Like a window manager: focus reaches only a window that is on screen.
  if (window_visible && !window_minimized) window_focused = true;
}

void FakeDesktop::minimize_window_impl() {
  std::lock_guard lock(mutex);
  calls.push_back("minimize");
  if (fail_window_ops || !minimized_reported) return;
  window_minimized = true;
  window_focused = false;
}

WindowState FakeDesktop::window_state_impl() {
  std::lock_guard lock(mutex);
  return {.shown = window_visible, .minimized = window_minimized, .focused = window_focused};
}

bool FakeDesktop::reports_minimized() {
  return minimized_reported;
}

bool FakeDesktop::has_status_host() {
  return status_host;
}

std::expected<void, std::string> FakeDesktop::send_notification(
    const DesktopNotification& notification) {
  std::lock_guard lock(mutex);
  calls.push_back("notify " + notification.id);
  if (refuse_notifications) return std::unexpected(std::string("notifications refused"));
  notifications.push_back(notification);
  return {};
}

void FakeDesktop::withdraw_notification(const std::string& id) {
  std::lock_guard lock(mutex);
  calls.push_back("withdraw " + id);
  withdrawn.push_back(id);
}

void FakeDesktop::emit_event_impl(const std::string& name, const Json& payload) {
  std::lock_guard lock(mutex);
  calls.push_back("emit " + name);
  events.emplace_back(name, payload);
}

std::expected<std::filesystem::path, std::string> FakeDesktop::resource_dir() {
  if (resources) return *resources;
  return std::unexpected(std::string("no resource folder in this test"));
}

// The answer is posted even when the caller is on the main thread, so done runs at a later turn of
// the queue and not inside this call.
void FakeDesktop::open_url_impl(const std::string& url, OpenDone done) {
  std::optional<std::string> refusal;
  {
    // The lock must end before post_to_main, which takes the same non-recursive mutex. The refusal
    // is copied here, so changing open_refusal later does not alter an answer already queued.
    std::lock_guard lock(mutex);
    opened.push_back(url);
    refusal = open_refusal;
  }
  post_to_main([done = std::move(done), refusal] {
    if (refusal) {
      done(std::unexpected(*refusal));
    } else {
      done({});
    }
  });
}

void FakeDesktop::post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex);
    main_queue_.push_back(std::move(fn));
  }
  posted_.notify_all();
}

std::expected<std::unique_ptr<StatusItem>, std::string> FakeDesktop::create_status_item(
    const std::string&, const std::vector<MenuEntry>& menu, const DotImage& icon,
    MenuHandler on_choice) {
  std::lock_guard lock(mutex);
  calls.push_back("create_status_item");
  if (status_item_error) return std::unexpected(*status_item_error);
  auto item = std::make_unique<FakeStatusItem>();
  item->menu = menu;
  item->icon = icon;
  for (const auto& entry : menu) {
    if (entry.is_separator()) continue;
    item->labels[entry.id] = entry.label;
    item->enabled[entry.id] = entry.enabled;
  }
  // Taken before ownership moves to the caller; the pointer dangles once the caller destroys the
  // item.
  status_item = item.get();
  menu_handler = std::move(on_choice);
  return item;
}

void FakeDesktop::set_activation_policy_regular() {
  std::lock_guard lock(mutex);
  calls.push_back("activation_policy");
}

void FakeDesktop::exit(int code) {
  std::lock_guard lock(mutex);
  calls.push_back("exit " + std::to_string(code));
  exit_code = code;
}

// Work that posts more work is handled in the same call, because the queue is looked at again
// after each run. Two queued jobs, one of which posts a third, give a return value of 3.
std::size_t FakeDesktop::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex);
      if (main_queue_.empty()) return ran;
      fn = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    // Runs without the lock, because the work may call methods of the fake that take it.
    fn();
    ++ran;
  }
}

// The condition is checked after each drain with the mutex free, so it may lock the fake itself. A
// change that comes without a post does not wake the wait; it is seen after the next post or at
// the deadline.
bool FakeDesktop::run_main_until(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    run_pending();
    if (done()) return true;
    std::unique_lock lock(mutex);
    if (posted_.wait_until(lock, deadline, [&] { return !main_queue_.empty(); })) continue;
    // The deadline has passed. The lock is released because run_pending takes it again, and work
    // that arrived at the last moment gets one more turn.
    lock.unlock();
    run_pending();
    return done();
  }
}

CommandResult call_and_wait(Bridge& bridge, FakeDesktop& desktop, const std::string& name,
                            const Json& arguments) {
  // Shared with the reply so that a late reply after the wait has nowhere stale to write.
  struct Replies {
    std::optional<CommandResult> first;
    int count = 0;
  };
  auto replies = std::make_shared<Replies>();
  bridge.call(name, arguments, [replies](CommandResult r) {
    // The first reply is kept and later ones are only counted, so a duplicate cannot overwrite the
    // result.
    if (replies->count++ == 0) replies->first = std::move(r);
  });
  bool replied = desktop.run_main_until([&] { return replies->count > 0; });
  // This condition never holds, so the queue keeps turning for about 50 ms, and a second reply run
  // in that time raises count to 2.
  desktop.run_main_until([] { return false; }, 50);
  if (!replied) throw std::runtime_error("command " + name + " did not reply");
  if (replies->count != 1) {
    throw std::runtime_error("command " + name + " replied " + std::to_string(replies->count) +
                             " times");
  }
  return *replies->first;
}

}  // namespace corvanta::testing
