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
  void show_window() override {}
  void hide_window() override {}
  void unminimize_window() override {}
  void focus_window() override {}
  void emit_event(const std::string&, const Json&) override {}
  std::expected<std::filesystem::path, std::string> resource_dir() override;
  void open_url(const std::string& url, OpenDone done) override;
  void post_to_main(std::function<void()> fn) override { fn(); }
  std::expected<std::unique_ptr<StatusItem>, std::string> create_status_item(
      const std::string& id, const std::vector<MenuEntry>& menu, const DotImage& icon,
      MenuHandler on_choice) override;
  void exit(int code) override;

 private:
  std::optional<std::filesystem::path> resource_dir_;
};

}  // namespace corvanta
