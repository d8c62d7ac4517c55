#include "headless_desktop.hpp"

#include "base/end_process.hpp"
#include "base/paths.hpp"

namespace corvanta {

namespace {

// Each setter reports success and stores nothing, so nothing set here can be read back.
class HeadlessStatusItem : public StatusItem {
 public:
  std::expected<void, std::string> set_icon(const DotImage&) override { return {}; }
  std::expected<void, std::string> set_label(const std::string&, const std::string&) override {
    return {};
  }
  std::expected<void, std::string> set_enabled(const std::string&, bool) override { return {}; }
  std::expected<void, std::string> set_visible(bool) override { return {}; }
};

}  // namespace

std::expected<std::filesystem::path, std::string> HeadlessDesktop::resource_dir() {
  // A folder given at construction wins and is not checked here; the executable's path is the
  // fallback.
  if (resource_dir_) return *resource_dir_;
  auto executable = current_executable_path();
  if (!executable) return std::unexpected(executable.error());
  return resource_dir_for(*executable);
}

std::expected<std::unique_ptr<StatusItem>, std::string> HeadlessDesktop::create_status_item(
    const std::string&, const std::vector<MenuEntry>&, const DotImage&, MenuHandler) {
  return std::make_unique<HeadlessStatusItem>();
}

void HeadlessDesktop::open_url_impl(const std::string&, OpenDone done) {
  // The refusal is delivered through the callback before this function returns.
  done(std::unexpected(std::string("命令行工具不打开链接")));
}

void HeadlessDesktop::exit(int code) {
  end_process(code);
}

}  // namespace corvanta
