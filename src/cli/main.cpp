// corvantactl: runs one command of the application's command table without a window.
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "base/end_process.hpp"
#include "base/utf8.hpp"
#include "bridge/bridge.hpp"
#include "headless_desktop.hpp"

namespace {

constexpr int kUsageError = 2;

// Texts from outside (a daemon's message, a script's output, a path) reach a terminal here: they
// become valid UTF-8 with their control characters escaped, line breaks kept.
std::string for_terminal(std::string_view text) {
  return corvanta::utf8::escape_controls(corvanta::utf8::decode_lossy(text), true);
}

void print_help(const corvanta::CommandTable& table) {
  std::cout << "用法：corvantactl [--resource-dir DIR] COMMAND [ARGS]\n"
               "  COMMAND  命令名（与控制面板发送的一致）\n"
               "  ARGS     一个 JSON 对象，默认 {}\n"
               "成功时在标准输出打印结果 JSON（退出码 0）；失败时在标准错误打印错误文字（退出码 "
               "1）；用法错误退出码 2。\n\n命令：\n";
  for (const auto& command : table.commands()) {
    std::cout << "  " << command.name;
    for (const auto& arg : command.args) {
      std::cout << ' ' << arg.key << ':' << corvanta::describe(arg.type);
    }
    std::cout << '\n';
  }
}

int usage(const std::string& message) {
  std::cerr << "corvantactl: " << for_terminal(message)
            << "\n用法：corvantactl [--resource-dir DIR] COMMAND "
            << "[ARGS]（--help 列出命令）\n";
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const corvanta::CommandTable table = corvanta::command_table();
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::string> command;
  std::optional<std::string> arguments_text;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!command && (arg == "--help" || arg == "-h")) {
      print_help(table);
      return 0;
    }
    if (!command && arg == "--resource-dir") {
      if (i + 1 >= argc) return usage("--resource-dir 需要一个目录");
      resource_dir = argv[++i];
    } else if (!command && arg.starts_with("--resource-dir=")) {
      resource_dir = arg.substr(std::string("--resource-dir=").size());
    } else if (!command && arg.starts_with("-")) {
      return usage("未知选项 " + arg);
    } else if (!command) {
      command = arg;
    } else if (!arguments_text) {
      arguments_text = arg;
    } else {
      return usage("多余的参数 " + arg);
    }
  }
  if (!command) return usage("缺少命令");

  corvanta::Json arguments = corvanta::Json::object();
  if (arguments_text) {
    auto parsed = corvanta::parse_json(*arguments_text);
    if (!parsed) return usage("ARGS 必须是一个 JSON 对象：" + parsed.error().text);
    if (!parsed->is_object()) return usage("ARGS 必须是一个 JSON 对象");
    arguments = std::move(*parsed);
  }

  corvanta::HeadlessDesktop desktop(resource_dir);
  corvanta::WorkerPool pool;
  corvanta::Bridge bridge(table, desktop, pool);
  // The headless status item draws nothing, but the commands that need it (update_tray,
  // app_settings_set with trayVisible) then behave as in the window.
  auto tray = corvanta::create_status_tray(desktop);
  if (tray) bridge.set_tray(tray->get());

  std::promise<corvanta::CommandResult> reply;
  auto answer = reply.get_future();
  bridge.call(*command, arguments,
              [&reply](corvanta::CommandResult result) { reply.set_value(std::move(result)); });
  auto result = answer.get();
  if (!result) {
    std::cerr << for_terminal(result.error()) << '\n';
    corvanta::end_process(1);
  }
  // The JSON text escapes C0 controls itself; DEL and the C1 controls can only stand inside its
  // strings, where an escape means the same character.
  std::cout << corvanta::utf8::escape_controls(corvanta::to_json_text(*result), false) << '\n';
  corvanta::end_process(0);
}
