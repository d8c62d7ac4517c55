#include "installer/script_text.hpp"

#include "base/utf8.hpp"

namespace corvanta::installer {

namespace {
constexpr std::size_t kDetailLimit = 300;
}

std::string shell_quote(std::string_view word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the word is closed, the quote added in
      // double quotes, and the word reopened.
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string applescript_escape(std::string_view line) {
  std::string doubled;
  for (char c : line) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  std::string escaped;
  // Has to follow the doubling: the other way round, the backslash put before a quote would itself
  // be doubled and the quote would end the literal.
  for (char c : doubled) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string install_command_line(const std::filesystem::path& script,
                                 const std::filesystem::path& resource_dir) {
  return shell_quote("/bin/bash") + " " + shell_quote(utf8::decode_lossy(script.native())) + " " +
         shell_quote(utf8::decode_lossy(resource_dir.native()));
}

std::string administrator_applescript(std::string_view command_line) {
  return "do shell script \"" + applescript_escape(command_line) +
         "\" with administrator privileges";
}

PromptFailure prompt_failure(std::string_view standard_error) {
  std::string text = utf8::decode_lossy(standard_error);
  auto has = [&](std::string_view words) { return text.find(words) != std::string::npos; };
  // Without an agent pkexec tries a textual one on the terminal, fails, then reports "Not
  // authorized" as well: the agent is what is missing.
  if (has("No authentication agent found") || has("textual authentication agent")) {
    return PromptFailure::NoAgent;
  }
  if (has("Not authorized")) return PromptFailure::NotAuthorized;
  return PromptFailure::None;
}

std::string no_agent_text(const std::filesystem::path& script,
                          const std::filesystem::path& resource_dir) {
  return "无法弹出管理员授权窗口：当前桌面会话没有运行身份验证代理（polkit "
         "agent）。请在终端中手动运行：sudo " +
         install_command_line(script, resource_dir);
}

std::string not_authorized_text(const std::filesystem::path& script,
                                const std::filesystem::path& resource_dir) {
  return "未获授权：当前用户不能以管理员身份安装后台服务。请让管理员在终端中运行：sudo " +
         install_command_line(script, resource_dir);
}

bool reports_cancel(std::string_view standard_error) {
  std::string text = utf8::decode_lossy(standard_error);
  return text.find("-128") != std::string::npos || text.find("User canceled") != std::string::npos;
}

std::string install_failure_text(std::string_view standard_error,
                                 std::string_view standard_output) {
  std::string err = utf8::decode_lossy(standard_error);
  std::string out = utf8::decode_lossy(standard_output);
  std::string text = "安装失败：" + std::string(utf8::trim(err));
  auto detail = utf8::first_scalars(utf8::trim(out), kDetailLimit);
  if (!detail.empty()) text += "（" + std::string(detail) + "）";
  return text;
}

}  // namespace corvanta::installer
