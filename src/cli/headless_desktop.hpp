#pragma once

#include <filesystem>
#include <optional>

#include "bridge/desktop.hpp"

namespace corvanta {

// The desktop as the command-line tool sees it: no window, no event loop (work handed to the
// main thread runs at once), a status item that only keeps its state.
class HeadlessDesktop : public Desktop {
 public:
  explicit HeadlessDesktop(std::optional<std::filesystem::path> resource_dir)
      : resource_dir_(std::move(resource_dir)) {}

  bool has_main_window() override { return false; }
  std::expected<std::filesystem::path, std::string> resource_dir() override;
  void post_to_main(std::function<void()> fn) override { fn(); }
  std::expected<std::unique_ptr<StatusItem>, std::string> create_status_item(
      const std::string& id, const std::vector<MenuEntry>& menu, const DotImage& icon,
      MenuHandler on_choice) override;
  void exit(int code) override;

 protected:
  // Without an event loop, whatever thread calls is the one work runs on.
  bool on_main_thread() override { return true; }
  void show_window_impl() override {}
  void hide_window_impl() override {}
  void unminimize_window_impl() override {}
  void focus_window_impl() override {}
  void emit_event_impl(const std::string&, const Json&) override {}
  void open_url_impl(const std::string& url, OpenDone done) override;

 private:
  std::optional<std::filesystem::path> resource_dir_;
};

}  // namespace corvanta
