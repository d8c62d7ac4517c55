#include "app/lifecycle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "base/files.hpp"
#include "tray/tray.hpp"

namespace corvanta {

namespace {

constexpr const char* kBackgroundMark = "background-notice";

// Answers true when this call made the mark, so exactly one process of the session notifies.
// Failing to keep a mark errs on the side of telling the user once more.
bool claim_mark(const std::filesystem::path& runtime_dir) {
  std::filesystem::path folder = runtime_dir / "corvanta";
  if (!files::create_folders(folder, 0700)) return true;
  std::filesystem::path mark = folder / kBackgroundMark;
  int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  return errno != EEXIST;
}

std::atomic<bool> noticed_in_process{false};

}  // namespace

void show_main_window(Desktop& desktop) {
  desktop.show_window();
  desktop.unminimize_window();
  desktop.focus_window();
}

void on_close_request(Desktop& desktop) {
  if (desktop.has_status_host()) {
    desktop.hide_window();
  } else if (desktop.reports_minimized()) {
    desktop.minimize_window();
  } else {
    // A minimised window here is out of the application's reach and still counts as visible to
    // the page, so its work would go on for nobody.
    desktop.hide_window();
    note_running_in_background(desktop);
  }
}

void on_status_host_changed(Desktop& desktop, bool present) {
  if (present) {
    // Minimised or noticed only for want of a panel (a start at login that won the race
    // against it): the dot is the way back now.
    desktop.withdraw_notification(background_notice().id);
    if (!desktop.has_main_window()) return;
    WindowState state = desktop.window_state();
    if (state.shown && state.minimized) desktop.hide_window();
    return;
  }
  if (!desktop.has_main_window() || desktop.window_state().shown) return;
  if (!desktop.reports_minimized()) {
    note_running_in_background(desktop);
    return;
  }
  desktop.minimize_window();
  desktop.show_window();
}

void on_reopen(Desktop& desktop) {
  show_main_window(desktop);
}

void handle_menu_choice(Desktop& desktop, const std::string& item_id) {
  if (item_id == kConnectItem || item_id == kDisconnectItem) {
    // The page runs the flow itself; it must be visible before the flow starts.
    show_main_window(desktop);
    desktop.emit_event(kTrayActionEvent, Json(item_id));
  } else if (item_id == kOpenItem) {
    show_main_window(desktop);
  } else if (item_id == kQuitItem) {
    desktop.exit(0);
  }
}

DesktopNotification background_notice() {
  return {.id = "background",
          .title = "Corvanta 已在后台运行",
          .body = "从应用列表打开 Corvanta 即可显示主面板",
          .tab = "home"};
}

bool note_running_in_background(Desktop& desktop,
                                const std::optional<std::filesystem::path>& runtime_dir) {
  if (runtime_dir ? !claim_mark(*runtime_dir) : noticed_in_process.exchange(true)) return false;
  auto sent = desktop.send_notification(background_notice());
  if (!sent) {
    std::cerr << "corvanta: 无法发送后台运行通知：" << sent.error() << std::endl;
    return false;
  }
  return true;
}

bool note_running_in_background(Desktop& desktop) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::filesystem::path> folder;
  if (runtime != nullptr && runtime[0] == '/') folder = std::filesystem::path(runtime);
  return note_running_in_background(desktop, folder);
}

}  // namespace corvanta
